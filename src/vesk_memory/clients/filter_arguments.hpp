// The checks of what a read or delete filters by, beside the identifier rule that runs them
// (clients::admit_identifiers): a filter the library would drop or misread is refused, named,
// before anything is read, so a mistake never widens a listing to every memory.
//
//   refuse_unreadable_keywords(args.keywords);     // keywords = 42 -> MemoryInputError naming keywords
//   refuse_lower_case_groups(args.metadata);       // {"or": [{...}]} -> "metadata `or`: filter groups are written `OR` and `AND` ..."
//
// - `keywords` is a text or a list of texts (or absent, or null). Anything else (a number, a
//   boolean, a mapping) and any item of a list that is not a text (null included) is refused
//   with MemoryInputError, debug_info {"class_name", "argument": "keywords" or "keywords[<i>]",
//   "error_type": "wrong_type", "got": <kind>}; the value is never echoed.
// - A filter group is written "AND", "OR" or "NOT", in capitals. A key that is one of them in
//   another letter case ("or", "And") holding a list of filter mappings would be read as a
//   metadata key of that name, its mappings as values to match, and match nothing (or be
//   refused deep in a store, naming the wrong thing): it is refused with MemoryInputError,
//   debug_info {"class_name", "argument": "metadata", "metadata_key": <key>, "error_type":
//   "group_letter_case"}. A list of plain values under such a key stays a metadata condition
//   (a key named "or" may hold any of them). The walk follows the caller's groups and nested
//   "metadata" mappings as the filter builder reads them, at most host::MAX_JSON_NESTING_DEPTH deep.
//
// Pure: no state, no logging.
#pragma once

#include <optional>

#include "host/json.hpp"

namespace vesk_memory::clients {

void refuse_unreadable_keywords(const std::optional<host::Json>& keywords);

void refuse_lower_case_groups(const std::optional<host::Json>& metadata);

}  // namespace vesk_memory::clients
