/*
 * Turns a loosely typed configuration map into an Elasticsearch client and supplies the small
 * readers the maintenance store uses on answers, errors and times. build_elasticsearch_client ties
 * the configuration half together: it resolves the flags and headers, then takes either the cloud
 * form or a single node URL made from the normalized host and the port. Unusable flags or hosts
 * raise ValueError before a client is constructed. The answer and error readers do the opposite
 * and fall back to an empty mapping or to nothing.
 */
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"

#include <chrono>
#include <set>
#include <utility>

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "host/time.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/elasticsearch_node.hpp"
#include "vesk_memory/configuration/shared/vocabulary.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

// Entries in both sets must stay lower case and without outer spaces, because the text looked up
// has been stripped and lowered first.
const std::set<std::string, std::less<>> TRUE_BOOLEAN_VALUES{"1", "true", "yes", "y", "on"};
const std::set<std::string, std::less<>> FALSE_BOOLEAN_VALUES{"0", "false", "no", "n", "off"};
constexpr std::string_view URL_SCHEME_SEPARATOR = "://";

// Gives entry something lasting to refer to for an absent key, so callers treat "absent" and
// "null" alike through is_null().
const host::Value NULL_VALUE;

// The entry `key` of a map, or null when absent.
const host::Value& entry(const host::Value& config, std::string_view key) {
  const host::Value* found = config.find(key);
  return found ? *found : NULL_VALUE;
}

// A port or header value in its text form: texts unchanged, integers as decimal digits.
std::string value_text(const host::Value& value) {
  if (value.is_string()) return value.as_string();
  return host::py_str(value);
}

}  // namespace

vesk_core::Logger& elasticsearch_store_logger() {
  // The handle is kept in a static so the returned reference outlives the temporary LoggerManager;
  // initialization happens once, on first use, even with several threads.
  static const auto instance =
      vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.store.elasticsearch");
  return *instance;
}

bool resolve_elasticsearch_boolean_config(const host::Value& value, bool default_value,
                                          const std::string& option_name) {
  if (value.is_null()) return default_value;
  if (value.is_bool()) return value.as_bool();
  // Other integers fall through to the error: 2 is refused, not taken as true.
  if (value.is_int() && (value.as_int() == 0 || value.as_int() == 1)) return value.as_int() == 1;
  if (value.is_string()) {
    // For example, " Yes " becomes "yes" and gives true. A blank text matches neither set and
    // raises, whereas null gives the default.
    const std::string normalized = host::lower(host::py_strip(value.as_string()));
    if (TRUE_BOOLEAN_VALUES.contains(normalized)) return true;
    if (FALSE_BOOLEAN_VALUES.contains(normalized)) return false;
  }
  throw host::ValueError(option_name + " must be a boolean value");
}

std::string normalize_elasticsearch_host(const host::Value& host, bool use_ssl) {
  if (!host.is_string() || host::py_strip(host.as_string()).empty()) {
    throw host::ValueError("Elasticsearch memory-maintenance scan requires a non-empty host.");
  }
  std::string normalized = host::py_strip(host.as_string());
  while (!normalized.empty() && normalized.back() == '/') normalized.pop_back();
  // A scheme written in the host wins over use_ssl.
  if (normalized.find(URL_SCHEME_SEPARATOR) != std::string::npos) return normalized;
  return std::string(use_ssl ? "https" : "http") + std::string(URL_SCHEME_SEPARATOR) + normalized;
}

std::shared_ptr<elasticsearch::Elasticsearch> build_elasticsearch_client(const host::Value& config) {
  const host::Value& cloud_id = entry(config, "cloud_id");
  const host::Value& api_key = entry(config, "api_key");
  // Both flags are resolved before the cloud branch, so an invalid use_ssl raises even when a
  // cloud_id makes it irrelevant.
  const bool use_ssl = resolve_elasticsearch_boolean_config(
      entry(config, "use_ssl"), builder::DEFAULTS.elasticsearch_use_ssl, "use_ssl");
  const bool verify_certs = resolve_elasticsearch_boolean_config(entry(config, "verify_certs"), true, "verify_certs");
  http::Headers headers;
  // A "headers" entry that is not a map is ignored without an error.
  if (const host::Value& configured = entry(config, "headers"); configured.is_map()) {
    for (const auto& [name, value] : configured.as_map()) headers.set(name, value_text(value));
  }

  elasticsearch::ClientOptions options{.verify_certs = verify_certs, .headers = std::move(headers)};
  // This branch returns early: with a usable cloud_id, the host, port, user and password entries
  // are not read, and a missing host is no error.
  if (cloud_id.is_string() && !host::py_strip(cloud_id.as_string()).empty()) {
    options.cloud_id = cloud_id.as_string();
    if (api_key.is_string()) options.api_key = api_key.as_string();
    return std::make_shared<elasticsearch::Elasticsearch>(std::move(options));
  }

  // An integer port such as 9200 is passed on as the text "9200"; a null or absent one is passed
  // as nullopt.
  const host::Value& host = entry(config, "host");
  const host::Value& port = entry(config, "port");
  const host::Value& user = entry(config, "user");
  const host::Value& password = entry(config, "password");
  if (user.is_string() && password.is_string()) {
    options.basic_auth = elasticsearch::BasicAuth{user.as_string(), password.as_string()};
  }
  // The node the store's own client dials, by the same rule.
  options.hosts = {clients::elasticsearch_node_url(
      normalize_elasticsearch_host(host, use_ssl),
      port.is_null() ? std::nullopt : std::optional<std::string>(value_text(port)), use_ssl)};
  return std::make_shared<elasticsearch::Elasticsearch>(std::move(options));
}

// The cast also matches classes derived from ApiError.
std::optional<int> elasticsearch_status_code(const std::exception& error) noexcept {
  if (const auto* api_error = dynamic_cast<const elasticsearch::ApiError*>(&error)) return api_error->status_code();
  return std::nullopt;
}

// The result may refer to `body` itself, so `body` must outlive it.
const host::Json& response_as_dict(const host::Json& body) noexcept {
  static const host::Json EMPTY = host::Json::object();
  return body.is_object() ? body : EMPTY;
}

std::string format_elasticsearch_utc_timestamp(host::UtcTime value) {
  // The remainder is the part below one second. It is zero exactly for whole seconds, also before
  // the epoch, where it can be negative; 10:00:00.25 is written with ".250000".
  const auto micros = value.time_since_epoch() % std::chrono::seconds(1);
  const bool whole = micros.count() == 0;
  return host::format_iso_z(value, whole ? 0 : 6);
}

}  // namespace vesk_memory::memory_maintenance
