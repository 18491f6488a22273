// The one walk over a JSON value a caller hands to a write (its metadata, a structured message
// item): the first thing in it no store can keep as given, and where.
//
//   if (auto defect = first_caller_json_defect(metadata, {.finite_numbers = true})) refuse(*defect);
//
// Iterative and linear in the size of the value: no recursion (a value nested a million deep
// is walked without growing the call stack, and refused at MAX_CALLER_JSON_DEPTH), and a
// place's path is built only for the defect reported. Pure: no state, no logging.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "host/json.hpp"
#include "host/nesting.hpp"

namespace vesk_memory::utils {

// The deepest a caller's value may nest, the value itself being level 1 and every mapping or
// list inside a level more: the library's one nesting limit (host::MAX_JSON_NESTING_DEPTH),
// which filter trees share. (Elasticsearch's own index.mapping.depth.limit, 20 mappings by
// default and raised through vesk_index_settings, counts mappings only and is that store's to
// enforce.)
inline constexpr std::size_t MAX_CALLER_JSON_DEPTH = host::MAX_JSON_NESTING_DEPTH;

// What one walk checks besides well-formed UTF-8 (every key and text) and the depth.
struct CallerJsonRules {
  // Refuse numbers JSON text cannot carry (inf, -inf and NaN) and integers past the signed
  // 64-bit range, which the stores keep only as the nearest double: a value would come back
  // changed without a word.
  bool finite_numbers = false;
};

struct CallerJsonDefect {
  enum class Kind {
    invalid_utf8_key,   // `path` names the mapping, `key_position` the key's place in it
    invalid_utf8_text,  // `path` names the text
    non_finite_number,  // `path` names the number
    integer_out_of_range,  // `path` names the integer, above 9223372036854775807
    too_deep,           // `path` names the first mapping or list past MAX_CALLER_JSON_DEPTH
  };
  Kind kind;
  // Keys joined with '.', list positions as [i]; "" for the value itself.
  std::string path;
  std::size_t key_position = 0;
};

// The first defect of `value` in document order (a mapping's key before its value, a container's
// depth before its contents), or nothing.
std::optional<CallerJsonDefect> first_caller_json_defect(const host::Json& value, const CallerJsonRules& rules);

// The kind of a JSON value as a caller of this library names it in a refusal: "mapping",
// "list", "text", "number", "boolean", "null".
const char* caller_json_kind(const host::Json& value);

}  // namespace vesk_memory::utils
