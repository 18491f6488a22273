// The filter language of the engine's stores, compiled once and evaluated against payloads.
//
//   mem0::Filter filter = mem0::Filter::compile(
//       {{"user_id", "u1"}, {"OR", {{{"topic", "food"}}, {{"score", {{"gte", 3}}}}}}});
//   bool hit = filter.matches(payload);
//
// A filter is a mapping whose entries must all hold:
//   "AND": [filters...]            every listed filter holds (an empty list adds nothing)
//   "OR" or "$or": [filters...]    at least one holds (the list must not be empty)
//   "NOT" or "$not": [filters...]  none holds (the list must not be empty)
//   "metadata": {key: condition}   each entry is a field condition (keys inside are field
//                                  names, "AND" included); a non-mapping value is a field
//   any other key: condition       a condition on that top-level payload field
// A condition is a mapping of operators (all must hold), a list (the field equals one of the
// values) or any other value (the field equals it; null also matches an absent field).
// Operators: eq, ne, gt, gte, lt, lte, in, nin, contains, icontains. Under "contains" and
// "icontains" the key "keywords" searches the memory text ("data") instead.
//   - equality compares numbers by value (1 == 1.0) and anything else by kind and value; a
//     field holding a list matches when one of its items does;
//   - ne and nin hold for an absent field;
//   - gt/gte/lt/lte compare two numbers by value, two texts that both read as ISO-8601
//     date-times as instants (a time without offset is taken as UTC), other texts by code
//     unit order; values of other kinds never compare;
//   - contains holds when the field's text contains every given item (a text, a number in
//     decimal form, or a list of them); icontains does the same after case folding.
//
// Compilation raises host::ValueError for a filter that is not a mapping, a logical key whose
// value is not a list of mappings (or is empty, for OR and NOT), an empty operator mapping,
// an unknown operator ("Unsupported filter operator: <op>"), "in"/"nin" with a non-list, and
// nesting deeper than 64 levels. Refusing beats guessing here: a condition silently dropped
// would widen the rows a caller sees.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"

namespace mem0 {

class Filter {
 public:
  // The filter that holds for every payload (a null or empty mapping compiles to it).
  Filter();
  static Filter compile(const host::Json& filters);

  bool matches(const host::Json& payload) const;
  // Whether the filter has no condition at all.
  bool is_empty() const noexcept;

  // Text equalities on "user_id", "agent_id" and "run_id" that every matching payload meets
  // (found at the root, in root "AND" lists and in a root "metadata" mapping).
  const std::vector<std::pair<std::string, std::string>>& required_identity() const noexcept {
    return _required_identity;
  }
  // Whether those equalities are the whole filter.
  bool identity_only() const noexcept { return _identity_only; }

  struct Node;

 private:
  std::shared_ptr<const Node> _root;
  std::vector<std::pair<std::string, std::string>> _required_identity;
  bool _identity_only = true;
};

}  // namespace mem0
