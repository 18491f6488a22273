/*
 * Admits a caller's metadata for a write in two stages and words the errors for what it refuses.
 * Admission first checks the shape, then walks the values for defects, then leaves out the
 * library's own keys and checks that the remaining keys work as object paths. The owner's keys
 * pass through that stage, because judging them needs the stored memories' values;
 * memory_owner_values() reads those from a row and settle_owner_keys() compares and removes them.
 * Failures are thrown as MemoryInputError, and the results are new values, so the caller's mapping
 * is not altered.
 */
#include "vesk_memory/utils/metadata.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_core/outside_text.hpp"
#include "vesk_memory/utils/metadata_keys.hpp"

namespace vesk_memory::utils {
namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::ranges::find(keys, key) != keys.end();
}

// Record keys are dropped whatever the mode; the importance keys only when the write's argument
// supplies them.
bool dropped_for(std::string_view key, ImportanceEntries importance) {
  return listed(MEMORY_RECORD_METADATA_KEYS, key) ||
         (importance == ImportanceEntries::by_argument && listed(MEMORY_IMPORTANCE_METADATA_KEYS, key));
}

// Absent and JSON null alike.
const host::Json& value_or_null(const host::Json& mapping, std::string_view key) {
  static const host::Json NONE;
  if (!mapping.is_object()) return NONE;
  const auto at = mapping.find(key);
  return at == mapping.end() ? NONE : *at;
}

// The path goes through field_name_text() because it is built from the caller's own keys.
[[noreturn]] void refuse(std::string message, const std::string& path, const char* error_type) {
  throw MemoryInputError({.message = std::move(message),
                          .debug_info = {{"class_name", "MemoryInputError"},
                                         {"metadata_key", vesk_core::field_name_text(path)},
                                         {"error_type", error_type}}});
}

}  // namespace

void refuse_unless_metadata_mapping(const std::optional<host::Json>& metadata) {
  if (!metadata || metadata->is_null() || metadata->is_object()) return;
  const char* kind = caller_json_kind(*metadata);
  std::string message = std::string("metadata must be a mapping of keys to values, got a ") + kind;
  // Only the pair shape gets the hint: ["topic", "food"] does, while a list of three texts gets
  // the plain message.
  if (metadata->is_array() && metadata->size() == 2 && (*metadata)[0].is_string()) {
    message += " of two items; a braced {{\"key\", value}} makes a list in C++, so write "
               "host::Json::object({{\"key\", value}}) for a mapping of one entry";
  }
  throw MemoryInputError({.message = std::move(message),
                          .debug_info = {{"class_name", "MemoryInputError"},
                                         {"argument", "metadata"},
                                         {"error_type", "not_a_mapping"},
                                         {"got", kind}}});
}

void refuse_metadata(const CallerJsonDefect& defect) {
  using Kind = CallerJsonDefect::Kind;
  // The cases need no break, since refuse() never returns. The call after the switch covers a kind
  // outside the enumerators and keeps this function's own [[noreturn]] promise.
  switch (defect.kind) {
    case Kind::invalid_utf8_key: {
      // An empty path stands for the top-level mapping, which has no key to quote.
      const std::string owner = defect.path.empty() ? "the metadata" : "'" + vesk_core::field_name_text(defect.path) + "'";
      refuse("metadata key " + std::to_string(defect.key_position) + " of " + owner + " is not valid UTF-8",
             defect.path, "invalid_utf8");
    }
    case Kind::invalid_utf8_text:
      refuse("metadata value of '" + vesk_core::field_name_text(defect.path) + "' is not valid UTF-8", defect.path,
             "invalid_utf8");
    case Kind::non_finite_number:
      refuse("metadata value of '" + vesk_core::field_name_text(defect.path) +
                 "' is not a finite number; JSON has no inf, -inf or NaN",
             defect.path, "non_finite_number");
    case Kind::integer_out_of_range:
      refuse("metadata value of '" + vesk_core::field_name_text(defect.path) +
                 "' is an integer above 9223372036854775807; no store keeps it exactly (store it as text)",
             defect.path, "integer_out_of_range");
    case Kind::too_deep:
      refuse("metadata value of '" + vesk_core::field_name_text(defect.path) + "' nests deeper than " +
                 std::to_string(MAX_CALLER_JSON_DEPTH) + " levels",
             defect.path, "too_deep");
  }
  refuse("metadata cannot be stored", defect.path, "invalid");
}

AdmittedMetadata admit_caller_memory_metadata(const std::optional<host::Json>& metadata,
                                              ImportanceEntries importance) {
  // Nothing given stays nothing, whereas an empty mapping goes on and comes back as an empty
  // mapping.
  if (!metadata || metadata->is_null()) return {};
  refuse_unless_metadata_mapping(metadata);
  // Walks the whole value before any key is dropped, so a defect under a key that would be left
  // out still refuses the write. It also means that the names collected in `dropped` are
  // well-formed UTF-8.
  if (const auto defect = first_caller_json_defect(*metadata, {.finite_numbers = true})) refuse_metadata(*defect);
  AdmittedMetadata admitted{.metadata = host::Json::object()};
  host::Json::object_t& kept = admitted.metadata->get_ref<host::Json::object_t&>();
  for (const auto& [key, value] : metadata->get_ref<const host::Json::object_t&>()) {
    if (dropped_for(key, importance)) {
      admitted.dropped.push_back(key);
    } else {
      // Appending keeps the caller's order and does not search for duplicates; the keys come from
      // one mapping.
      kept.emplace_back(key, value);
    }
  }
  // Runs on what is kept, so a dropped key cannot cause a path conflict. For example, {"a.b": 1,
  // "a": 2} is refused, because "a" would have to be both a mapping and a value.
  if (const auto defect = metadata_key_defect(*admitted.metadata)) {
    throw MemoryInputError({.message = "metadata key '" + vesk_core::field_name_text(defect->key) +
                                       "' cannot be stored: " + defect->reason +
                                       " (keys are read as object paths, a dot between two parts)",
                            .debug_info = {{"class_name", "MemoryInputError"},
                                           {"metadata_key", vesk_core::field_name_text(defect->key)}}});
  }
  return admitted;
}

std::optional<std::string> dropped_keys_warning(const std::vector<std::string>& dropped) {
  if (dropped.empty()) return std::nullopt;
  std::string line = "Metadata keys of the library's own left out of the write: ";
  for (std::size_t i = 0; i < dropped.size(); ++i) line += (i == 0 ? "" : ", ") + dropped[i];
  return line + " (the library's values stand)";
}

host::Json memory_owner_values(const host::Json& row) {
  host::Json own = host::Json::object();
  const host::Json& entries = value_or_null(row, "metadata");
  for (std::string_view key : MEMORY_OWNER_METADATA_KEYS) {
    const host::Json& entry = value_or_null(entries, key);
    // The nested entry wins and the row's top level is the fallback. "metadata" has no fallback,
    // because the row's top-level entry of that name is the mapping being read, not a value inside
    // it. So {"user_id": "u1", "metadata": {"role": "user"}} yields role "user" and user_id "u1".
    const host::Json& value = entry.is_null() && key != "metadata" ? value_or_null(row, key) : entry;
    if (!value.is_null()) own[std::string(key)] = value;
  }
  return own;
}

std::optional<host::Json> settle_owner_keys(std::optional<host::Json> metadata, std::span<const host::Json> owners) {
  if (!metadata || !metadata->is_object()) return metadata;
  const host::Json::object_t& entries = metadata->get_ref<const host::Json::object_t&>();
  // Without an owner's key there is nothing to compare or remove, so the mapping is handed back
  // without a rebuild.
  if (std::ranges::none_of(entries, [](const auto& entry) { return listed(MEMORY_OWNER_METADATA_KEYS, entry.first); }))
    return metadata;
  host::Json settled = host::Json::object();
  host::Json::object_t& kept = settled.get_ref<host::Json::object_t&>();
  for (const auto& [key, value] : entries) {
    if (!listed(MEMORY_OWNER_METADATA_KEYS, key)) {
      kept.emplace_back(key, value);
      continue;
    }
    for (const host::Json& own : owners) {
      // The value must match in every owner: with two lanes whose roles are "user" and
      // "assistant", a caller's role "user" passes the first and is refused at the second. A
      // caller's null matches a key the owner lacks.
      if (value == value_or_null(own, key)) continue;
      refuse("metadata key '" + key + "' differs from the memory's own; it would move the memory to another owner or lane",
             key, "moves_memory");
    }
  }
  // The owner's keys that matched were never copied, so they are absent here; the other entries
  // keep their order.
  return settled;
}

}  // namespace vesk_memory::utils
