/*
 * Checks filter arguments, throwing MemoryInputError at the first fault found and returning
 * silently otherwise. The keywords check looks at the value itself and, for a list, at its items
 * in order. The metadata check walks nested mappings recursively, with the depth passed down as
 * its only state. Both leave their argument unchanged.
 */
#include "vesk_memory/clients/filter_arguments.hpp"

#include <string>
#include <string_view>

#include "host/nesting.hpp"
#include "host/text.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/utils/caller_json.hpp"

namespace vesk_memory::clients {
namespace {

[[noreturn]] void refuse_keywords(const std::string& field, const std::string& wanted, const host::Json& value) {
  const char* kind = utils::caller_json_kind(value);
  throw MemoryInputError({.message = field + " must be " + wanted + ", not a " + kind +
                                     "; nothing is listed by a filter the library would drop",
                          .debug_info = {{"class_name", "MemoryInputError"},
                                         {"argument", field},
                                         {"error_type", "wrong_type"},
                                         {"got", kind}}});
}

// True for a mixed list such as [1, {}] too; false for an empty one, so {"or": []} is let through.
bool holds_a_mapping(const host::Json& list) {
  for (const host::Json& item : list)
    if (item.is_object()) return true;
  return false;
}

void refuse_lower_case_groups_in(const host::Json& mapping, std::size_t depth) {
  // Group items that are not mappings end here without an error, as does anything at the depth
  // limit, which bounds the recursion.
  if (!mapping.is_object() || depth >= host::MAX_JSON_NESTING_DEPTH) return;
  for (const auto& [key, value] : mapping.items()) {
    const std::string upper = host::upper(key);
    const bool group_name = upper == "AND" || upper == "OR" || upper == "NOT";
    if (group_name && key != upper && value.is_array() && holds_a_mapping(value)) {
      throw MemoryInputError(
          {.message = "metadata `" + key + "`: filter groups are written `OR` and `AND` (and `NOT`), in capitals; write `" +
                      upper + "`",
           .debug_info = {{"class_name", "MemoryInputError"},
                          {"argument", "metadata"},
                          {"metadata_key", key},
                          {"error_type", "group_letter_case"}}});
    }
    // With {"OR": [{"and": [{}]}]}, the outer key is met at depth 0 and its item walked at depth
    // 1, where "and" differs from "AND" and is refused.
    if (group_name && key == upper && value.is_array()) {
      for (const host::Json& item : value) refuse_lower_case_groups_in(item, depth + 1);
    } else if (key == "metadata" && value.is_object()) {
      refuse_lower_case_groups_in(value, depth + 1);
    }
  }
}

}  // namespace

void refuse_unreadable_keywords(const std::optional<host::Json>& keywords) {
  if (!keywords || keywords->is_null() || keywords->is_string()) return;
  if (!keywords->is_array()) refuse_keywords("keywords", "a text or a list of texts", *keywords);
  // ["tea", null] passes index 0 and is refused as keywords[1]; an empty list passes.
  for (std::size_t i = 0; i < keywords->size(); ++i) {
    const host::Json& item = (*keywords)[i];
    if (!item.is_string()) refuse_keywords("keywords[" + std::to_string(i) + "]", "a text", item);
  }
}

void refuse_lower_case_groups(const std::optional<host::Json>& metadata) {
  if (metadata) refuse_lower_case_groups_in(*metadata, 0);
}

}  // namespace vesk_memory::clients
