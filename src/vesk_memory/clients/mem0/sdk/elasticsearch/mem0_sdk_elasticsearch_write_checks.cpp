/*
 * Checks metadata payloads before they go to Elasticsearch and turns one kind of server refusal
 * into an error the caller can act on. The key check and the boolean check look only at the
 * payloads and throw host::ValueError, so they belong before the write. The last function runs the
 * write itself and searches the client's error for the field limit's text. Each refusal carries
 * two texts: the message names the memory, while the library cause leaves its id out. Nothing is
 * kept between calls.
 */
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_write_checks.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "elasticsearch/errors.hpp"
#include "elasticsearch/helpers.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "vesk_core/outside_text.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_detail.hpp"
#include "vesk_memory/utils/metadata_keys.hpp"

namespace vesk_memory::clients::es_detail {

using host::Json;

namespace {

// Matched as a substring, so neither the text before it nor the number after the bracket matters.
constexpr std::string_view FIELD_LIMIT_REASON = "Limit of total fields [";

// The reason of an error object, or of any error it was caused by, that names the field limit.
std::optional<std::string> field_limit_reason(const Json& error) {
  // Also ends the recursion: a null, a string or a list found under an inner key names no limit.
  if (!error.is_object()) return std::nullopt;
  const auto reason = error.find("reason");
  if (reason != error.end() && reason->is_string() &&
      reason->get_ref<const std::string&>().find(FIELD_LIMIT_REASON) != std::string::npos) {
    return reason->get<std::string>();
  }
  // The limit may sit below a general reason. With {"reason": "failed", "caused_by": {"reason":
  // "Limit of total fields [1000]"}} the outer reason does not match and the inner one is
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
  // The server's reason stays in the message, for debug lines; the cause a default-level line
  // quotes is the limit alone.
  throw host::with_library_cause(
      host::ValueError("Elasticsearch refused memory '" + memory_id + "' in index '" + index +
                       "': its metadata would add fields past the index's limit (index.mapping.total_fields.limit; " +
                       reason + "); nothing of it was stored. Use fewer distinct metadata keys, or raise the "
                       "limit in vesk_index_settings"),
      "Elasticsearch refused a memory in index '" + index +
          "': its metadata would add fields past the index's limit (index.mapping.total_fields.limit); use fewer "
          "distinct metadata keys, or raise the limit in vesk_index_settings");
}

// The first value that decides a dynamic mapping: the first item of a list that is not null
// (lists within it too). Null when there is none.
const Json* first_mapped_value(const Json& value) {
  // In [null, [], [null, 5], true] the null and the empty list give nothing, the nested list gives
  // 5, and true is not reached. The pointer refers into the value passed in, so it must not
  // outlive it.
  if (!value.is_array()) return value.is_null() ? nullptr : &value;
  for (const Json& item : value) {
    if (const Json* first = first_mapped_value(item)) return first;
  }
  return nullptr;
}

// One warning per failed item, naming its status and Elasticsearch's error type: the error raised
// to the caller only counts the items. The reason is the server's text and may quote the document,
// so it goes to the debug level only, on one line and cut.
void log_failed_items(const std::string& index, const std::vector<Json>& items) {
  for (const Json& item : items) {
    // A bulk item holds its result under a single action key, as in {"index": {"_id": "a",
    // "status": 400}}. An item of another shape becomes null and still gets its log lines, with
    // null fields.
    const Json result = item.is_object() && item.size() == 1 ? item.begin().value() : Json();
    const Json error = result.is_object() ? result.value("error", Json()) : Json();
    const auto field = [](const Json& object, const char* key) {
      return object.is_object() && object.contains(key) ? object[key] : Json();
    };
    logger()->warning("Elasticsearch bulk write item failed: index=%s vector_id=%s status=%s error_type=%s", index,
                      field(result, "_id"), field(result, "status"), field(error, "type"));
    const Json reason_field = field(error, "reason");
    const std::string reason = vesk_core::outside_text(reason_field.is_string() ? reason_field.get<std::string>()
                                                       : reason_field.is_null() ? std::string("None")
                                                                                : reason_field.dump());
    logger()->debug("Elasticsearch bulk write item failed: index=%s vector_id=%s reason=%s", index,
                    field(result, "_id"), reason);
  }
}

}  // namespace

bool boolean_field_reads(const Json& value) {
  // Lists are checked to any depth and an empty list passes: [true, "false", null] is read, [true,
  // 1] is not. Texts must match exactly, so "True" is refused.
  if (value.is_array()) {
    for (const Json& item : value) {
      if (!boolean_field_reads(item)) return false;
    }
    return true;
  }
  return value.is_null() || value.is_boolean() || value == "true" || value == "false" || value == "";
}

std::set<std::string> keys_a_boolean_field_refuses(const std::vector<Json>& payloads) {
  std::set<std::string> out;
  for (const Json& payload : payloads) {
    if (!payload.is_object()) continue;
    for (const auto& [key, value] : payload.items()) {
      if (!boolean_field_reads(value)) out.insert(key);
    }
  }
  return out;
}

void require_readable_booleans(const std::vector<Json>& payloads, const std::vector<std::string>& memory_ids,
                               const std::set<std::string>& boolean_keys, const std::set<std::string>& unmapped_keys) {
  // Copies, because a key moves from unmapped to boolean while the payloads are walked; the
  // caller's sets stay as they were.
  std::set<std::string> booleans = boolean_keys;
  std::set<std::string> unmapped = unmapped_keys;
  for (std::size_t i = 0; i < payloads.size() && i < memory_ids.size(); ++i) {
    if (!payloads[i].is_object()) continue;
    for (const auto& [key, value] : payloads[i].items()) {
      if (unmapped.contains(key)) {
        const Json* first = first_mapped_value(value);
        // Null and empty lists map nothing, so the key waits for a later payload. With {x: null},
        // {x: true}, {x: "yes"} the second makes x boolean and the third is refused under its own
        // memory id.
        if (first == nullptr) continue;
        // The first real value settles the key: after {x: "yes"}, a later {x: true} no longer
        // makes it boolean.
        unmapped.erase(key);
        if (first->is_boolean()) booleans.insert(key);
      }
      // Runs after the mapping step so that the deciding value is checked too: [true, 5] makes its
      // key boolean and is then refused.
      if (booleans.contains(key) && !boolean_field_reads(value)) {
        const std::string rule = "' holds a value its boolean field does not read (only true and false, their texts, "
                                 "and the empty text), which Elasticsearch refuses";
        throw host::with_library_cause(
            host::ValueError("Elasticsearch cannot store memory '" + memory_ids[i] + "': metadata key '" + key + rule),
            "Elasticsearch cannot store a memory: metadata key '" + vesk_core::field_name_text(key) + rule);
      }
    }
  }
}

void require_storable_keys(const Json& payload, const std::string& memory_id) {
  if (const auto defect = utils::metadata_key_defect(payload)) {
    const std::string rule = "' is " + defect->reason + " (Elasticsearch reads a dot in a key as an object path)";
    throw host::with_library_cause(
        host::ValueError("Elasticsearch cannot store memory '" + memory_id + "': metadata key '" + defect->key + rule),
        "Elasticsearch cannot store a memory: metadata key '" + vesk_core::field_name_text(defect->key) + rule);
  }
}

void with_field_limit_named(const std::string& index, const std::string& memory_id,
                            const std::function<void()>& write) {
  try {
    write();
  } catch (const elasticsearch::helpers::BulkIndexError& e) {
    // Comes before the search, which may throw: every failed item is logged even when one of them
    // becomes the ValueError.
    log_failed_items(index, e.errors());
    for (const Json& item : e.errors()) {
      if (!item.is_object()) continue;
      for (const auto& [action, result] : item.items()) {
        const Json error = result.is_object() ? result.value("error", Json()) : Json();
        if (auto reason = field_limit_reason(error)) {
          // The first item that names the limit decides the error. The caller's memory id stands
          // in only when the result carries no id.
          refuse_for_field_limit(index, result.is_object() ? result.value("_id", memory_id) : memory_id, *reason);
        }
      }
    }
    // Rethrows the client's own exception, so callers can still catch it by its type.
    throw;
  } catch (const elasticsearch::ApiError& e) {
    if (auto reason = field_limit_reason(e.body().is_object() ? e.body().value("error", Json()) : Json())) {
      refuse_for_field_limit(index, memory_id, *reason);
    }
    throw;
  }
}

}  // namespace vesk_memory::clients::es_detail
