// Small rules shared by the Elasticsearch maintenance store: reading its connection options,
// building its client, and reading client answers and errors.
//
//   auto client = build_elasticsearch_client(config);               // config: the "config" map
//   int status = elasticsearch_status_code(error).value_or(0);
//   const host::Json& body = response_as_dict(answer.body);
//   std::string text = format_elasticsearch_utc_timestamp(clock.now());  // "...T10:00:00Z"
//
// Part of the Elasticsearch maintenance adapter (its own library target); the store and its
// tests include it, nothing else should.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "host/value.hpp"

namespace elasticsearch {
class Elasticsearch;
}  // namespace elasticsearch

namespace vesk_core {
class Logger;
}  // namespace vesk_core

namespace vesk_memory::memory_maintenance {

// The store's fixed settings.
inline constexpr const char* ELASTICSEARCH_SCAN_KEEP_ALIVE = "1h";
inline constexpr int ELASTICSEARCH_PARTITION_COUNT_PAGE_SIZE = 1000;
inline constexpr int ELASTICSEARCH_MAX_PARTITION_COUNT_PAGES = 10000;
inline constexpr int MAINTENANCE_LEASE_DURATION_SEC = 300;
inline constexpr int MAINTENANCE_LEASE_RENEWAL_MARGIN_SEC = 60;
inline constexpr const char* MAINTENANCE_LOCK_INDEX_SUFFIX = "-vesk-memory-maintenance-lock";
inline constexpr const char* MAINTENANCE_RETRY_INDEX_SUFFIX = "-vesk-memory-maintenance-retry";
inline constexpr int MAINTENANCE_RETRY_UPDATE_CONFLICT_RETRIES = 3;
inline constexpr int HTTP_NOT_FOUND = 404;
inline constexpr int HTTP_BAD_REQUEST = 400;
inline constexpr int HTTP_VERSION_CONFLICT = 409;
inline constexpr int BULK_DELETE_SUCCESS_STATUS = 200;
inline constexpr int HTTP_SUCCESS_STATUS_UPPER_BOUND = 300;

// The store's logger, "vesk_memory.memory_maintenance.store.elasticsearch".
vesk_core::Logger& elasticsearch_store_logger();

// A boolean option: null gives `default_value`; a bool itself; the integers 0 and 1; the texts
// "1", "true", "yes", "y", "on" and "0", "false", "no", "n", "off" after trimming, in any case.
// Raises ValueError "<option_name> must be a boolean value" for anything else.
bool resolve_elasticsearch_boolean_config(const host::Value& value, bool default_value,
                                          const std::string& option_name);

// The host as a URL prefix with a scheme: trimmed, trailing "/" removed, and "https://" or
// "http://" put in front (by `use_ssl`) unless it already holds "://".
// Raises ValueError "Elasticsearch memory-maintenance scan requires a non-empty host." for a
// value that is not a non-blank text.
std::string normalize_elasticsearch_host(const host::Value& host, bool use_ssl);

// The client the store configuration describes: the cloud form when "cloud_id" is a non-blank
// text, else the node the store's own client dials (clients::elasticsearch_node_url: a path in
// the host kept, the port in the authority), basic authentication when "user"
// and "password" are both texts. Raises the option errors above, then whatever the client's
// constructor raises.
std::shared_ptr<elasticsearch::Elasticsearch> build_elasticsearch_client(const host::Value& config);

// The status of a client error: the ApiError's status when it has one, else nothing (also for
// errors of other kinds).
std::optional<int> elasticsearch_status_code(const std::exception& error) noexcept;

// `body` when it is a mapping, else a shared empty mapping.
const host::Json& response_as_dict(const host::Json& body) noexcept;

// YYYY-MM-DDTHH:MM:SS in UTC, ".ffffff" only when the microseconds are not zero, then "Z".
std::string format_elasticsearch_utc_timestamp(host::UtcTime value);

}  // namespace vesk_memory::memory_maintenance
