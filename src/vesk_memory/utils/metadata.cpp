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

// Every key a caller's metadata may not name, importance entries first so that the others
// follow them in one list.
constexpr std::size_t RESERVED_KEY_COUNT = MEMORY_IMPORTANCE_METADATA_KEYS.size() +
                                           MEMORY_OWNER_METADATA_KEYS.size() + MEMORY_RECORD_METADATA_KEYS.size();

constexpr std::array<std::string_view, RESERVED_KEY_COUNT> ALL_RESERVED_KEYS = [] {
  std::array<std::string_view, RESERVED_KEY_COUNT> keys{};
  auto at = std::ranges::copy(MEMORY_IMPORTANCE_METADATA_KEYS, keys.begin()).out;
  at = std::ranges::copy(MEMORY_OWNER_METADATA_KEYS, at).out;
  std::ranges::copy(MEMORY_RECORD_METADATA_KEYS, at);
  return keys;
}();

std::span<const std::string_view> reserved_keys(ImportanceEntries importance) {
  const std::span<const std::string_view> all(ALL_RESERVED_KEYS);
  return importance == ImportanceEntries::reserved ? all : all.subspan(MEMORY_IMPORTANCE_METADATA_KEYS.size());
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::ranges::find(keys, key) != keys.end();
}

std::string reserved_for(std::string_view key) {
  if (listed(MEMORY_OWNER_METADATA_KEYS, key)) return "the memory's owner; it cannot be set by the caller";
  if (listed(MEMORY_IMPORTANCE_METADATA_KEYS, key)) return "the importance flag; it is set by the is_important argument";
  return "the library's record of the memory; it cannot be set by the caller";
}

[[noreturn]] void refuse(std::string message, const std::string& path, const char* error_type) {
  throw MemoryInputError({.message = std::move(message),
                          .debug_info = {{"class_name", "MemoryInputError"},
                                         {"metadata_key", vesk_core::field_name_text(path)},
                                         {"error_type", error_type}}});
}

// The kind of a JSON value as a caller of this library names it.
const char* json_kind(const host::Json& value) {
  switch (value.type()) {
    case host::Json::value_t::array: return "list";
    case host::Json::value_t::string: return "text";
    case host::Json::value_t::boolean: return "boolean";
    case host::Json::value_t::number_integer:
    case host::Json::value_t::number_unsigned:
    case host::Json::value_t::number_float: return "number";
    case host::Json::value_t::binary: return "binary value";
    default: return "value";
  }
}

}  // namespace

void refuse_unless_metadata_mapping(const std::optional<host::Json>& metadata) {
  if (!metadata || metadata->is_null() || metadata->is_object()) return;
  const char* kind = json_kind(*metadata);
  std::string message = std::string("metadata must be a mapping of keys to values, got a ") + kind;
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
  switch (defect.kind) {
    case Kind::reserved_key:
      throw MemoryInputError({.message = "metadata key '" + defect.key + "' is reserved for " + reserved_for(defect.key),
                              .debug_info = {{"class_name", "MemoryInputError"}, {"reserved_key", defect.key}}});
    // A key names the field and may be told, cut; a value never is.
    case Kind::invalid_utf8_key: {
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
    case Kind::too_deep:
      refuse("metadata value of '" + vesk_core::field_name_text(defect.path) + "' nests deeper than " +
                 std::to_string(MAX_CALLER_JSON_DEPTH) + " levels",
             defect.path, "too_deep");
  }
  refuse("metadata cannot be stored", defect.path, "invalid");
}

std::optional<host::Json> admit_caller_memory_metadata(const std::optional<host::Json>& metadata,
                                                       ImportanceEntries importance) {
  if (!metadata || metadata->is_null()) return std::nullopt;
  refuse_unless_metadata_mapping(metadata);
  if (const auto defect =
          first_caller_json_defect(*metadata, {.finite_numbers = true, .reserved_top_keys = reserved_keys(importance)})) {
    refuse_metadata(*defect);
  }
  if (const auto defect = metadata_key_defect(*metadata)) {
    throw MemoryInputError({.message = "metadata key '" + vesk_core::field_name_text(defect->key) +
                                       "' cannot be stored: " + defect->reason +
                                       " (keys are read as object paths, a dot between two parts)",
                            .debug_info = {{"class_name", "MemoryInputError"},
                                           {"metadata_key", vesk_core::field_name_text(defect->key)}}});
  }
  return *metadata;
}

}  // namespace vesk_memory::utils
