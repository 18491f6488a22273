/*
 * Covers a write before and after it is sent. require_storable_keys rejects a payload for its
 * metadata keys up front, while with_field_limit_named runs the write and replaces an error about
 * the index's total-fields limit with a ValueError naming the index and the memory. Bulk and
 * single-request errors carry their reasons in different places, so each has its own handler, and
 * both use the same recursive search.
 */
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_elasticsearch_write_checks.hpp"

#include <optional>
#include <string_view>

#include "elasticsearch/errors.hpp"
#include "elasticsearch/helpers.hpp"
#include "host/errors.hpp"
#include "vesk_memory/utils/metadata_keys.hpp"

namespace vesk_memory::clients::es_detail {

using host::Json;

namespace {

// Matched as a fragment of the server's message, ending at the bracket because the limit's number
// follows it.
constexpr std::string_view FIELD_LIMIT_REASON = "Limit of total fields [";

// The reason of an error object, or of any error it was caused by, that names the field limit.
std::optional<std::string> field_limit_reason(const Json& error) {
  if (!error.is_object()) return std::nullopt;
  const auto reason = error.find("reason");
  if (reason != error.end() && reason->is_string() &&
      reason->get_ref<const std::string&>().find(FIELD_LIMIT_REASON) != std::string::npos) {
    return reason->get<std::string>();
  }
  // The outermost matching reason wins. With {"reason": "failed to parse", "caused_by": {"reason":
  // "Limit of total fields [1000] ..."}} the outer text does not match, so the inner one is
  // returned.
  for (const char* inner : {"caused_by", "error"}) {
    const auto found = error.find(inner);
    if (found != error.end()) {
      if (auto named = field_limit_reason(*found)) return named;
    }
  }
  return std::nullopt;
}

[[noreturn]] void refuse_for_field_limit(const std::string& index, const std::string& memory_id,
                                         const std::string& reason) {
  throw host::ValueError("Elasticsearch refused memory '" + memory_id + "' in index '" + index +
                         "': its metadata would add fields past the index's limit (index.mapping.total_fields.limit; " +
                         reason + "); nothing of it was stored. Use fewer distinct metadata keys, or raise the "
                         "limit in vesk_index_settings");
}

}  // namespace

void require_storable_keys(const Json& payload, const std::string& memory_id) {
  if (const auto defect = utils::metadata_key_defect(payload)) {
    throw host::ValueError("Elasticsearch cannot store memory '" + memory_id + "': metadata key '" + defect->key +
                           "' is " + defect->reason + " (Elasticsearch reads a dot in a key as an object path)");
  }
}

void with_field_limit_named(const std::string& index, const std::string& memory_id,
                            const std::function<void()>& write) {
  try {
    write();
  } catch (const elasticsearch::helpers::BulkIndexError& e) {
    // Each bulk item maps its action to a result, such as {"index": {"_id": "7", "error": {...}}}.
    // The first item refused for the limit ends the loop by throwing, so later items are not
    // named.
    for (const Json& item : e.errors()) {
      if (!item.is_object()) continue;
      for (const auto& [action, result] : item.items()) {
        const Json error = result.is_object() ? result.value("error", Json()) : Json();
        if (auto reason = field_limit_reason(error)) {
          refuse_for_field_limit(index, result.is_object() ? result.value("_id", memory_id) : memory_id, *reason);
        }
      }
    }
    // A bare throw passes on the original exception with its type and contents intact.
    throw;
  } catch (const elasticsearch::ApiError& e) {
    // A body or "error" that is not an object gives no reason, and the client's error is rethrown.
    if (auto reason = field_limit_reason(e.body().is_object() ? e.body().value("error", Json()) : Json())) {
      refuse_for_field_limit(index, memory_id, *reason);
    }
    throw;
  }
}

}  // namespace vesk_memory::clients::es_detail
