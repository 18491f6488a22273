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
// Operators: eq, ne, gt, gte, lt, lte, in, nin, contains, icontains.
//   - equality compares numbers by value (1 == 1.0) and anything else by kind and value; a
//     field holding a list matches when one of its items does;
//   - numbers compare exactly (compare_numbers below): whole numbers as whole numbers, never
//     through a double, so 2**53 + 1 is neither 2**53 nor 9007199254740992.0;
//   - ne and nin hold for an absent field;
//   - gt/gte/lt/lte compare two numbers by value, two texts that both read as filter
//     date-times (filter_instant_millis below) as instants to the millisecond, other texts by
//     byte order of their UTF-8; values of other kinds never compare;
//   - contains holds when one text of the field contains the given text (a number is read in
//     decimal form); icontains does the same after case folding; a list of texts requires
//     each of them, each on its own;
//   - the key "keywords" under contains or icontains, and under in or nin, searches the
//     memory text ("data"): in holds when any of the words occurs in it (case folded), nin when
//     none does.
//
// Compilation raises host::ValueError before anything is evaluated, for: a filter that is not
// a mapping; a logical key whose value is not a list of mappings (or is empty, for OR and NOT);
// an empty operator mapping; an unknown operator ("Unsupported filter operator: <op> (on
// '<key>'; known: ...)"); "$and", which is no spelling of AND here; an operand of a kind the
// operator has no meaning for (a list or mapping under eq/ne, a list item that is a list or
// mapping, a range bound that is neither a number nor a text, a contains operand that is empty
// or holds other than texts and numbers, a number that is not finite); nesting deeper than
// host::MAX_JSON_NESTING_DEPTH levels of logical forms; more than 10,000 nodes (mappings,
// conditions and operand items). An operand's refusal names the operator and its key ("'in' on
// 'topic' takes a list of values"). Refusing beats guessing here: a condition silently dropped
// would widen the rows a caller sees.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/json.hpp"

namespace mem0 {

enum class FilterOp { eq, ne, gt, gte, lt, lte, in, nin, contains, icontains };

std::string_view to_string(FilterOp op) noexcept;

// A compiled filter as a tree, for stores that translate it into a query of their own.
struct FilterNode {
  enum class Kind {
    all,        // every child holds (no child: always true)
    any,        // at least one child holds (no child: never true)
    none,       // no child holds (no child: always true)
    condition,  // `field` meets `op` with `operand`
  };
  Kind kind = Kind::all;
  std::vector<FilterNode> children;
  std::string field;
  FilterOp op = FilterOp::eq;
  // eq, ne: a text, number, boolean or null. in, nin: a list of those. Ranges: a number or a
  // text. contains: one text; icontains: one text, case-folded.
  host::Json operand;
};

// The instant, in milliseconds since the epoch (rounded down), of a text that reads as a filter
// date-time: "YYYY-MM-DD", optionally followed by "THH:MM", ":SS" and a fraction of 1 to 9
// digits after "."; a time may end in "Z" or an offset "+HH:MM"/"-HH:MM", and without one it
// is UTC. Nothing for any other text. Every Elasticsearch "strict_date_optional_time" field
// reads these texts as the same instants.
std::optional<std::int64_t> filter_instant_millis(std::string_view text);

// The order of two JSON numbers by their exact values: -1, 0 or 1, or nothing when either is
// NaN. Signed and unsigned 64-bit integers compare as integers; an integer and a double as the
// exact value each stands for (9007199254740993 is above 9007199254740992.0, 1 equals 1.0).
// Every evaluation of the filters compares numbers through this.
std::optional<int> compare_numbers(const host::Json& a, const host::Json& b) noexcept;

// Whether `key` names an owner of a row: "user_id", "agent_id" or "run_id".
bool is_identity_key(std::string_view key) noexcept;

class Filter {
 public:
  // The filter that holds for every payload (a null or empty mapping compiles to it).
  Filter();
  static Filter compile(const host::Json& filters);

  bool matches(const host::Json& payload) const;
  // Whether the filter has no condition at all.
  bool is_empty() const noexcept;
  // The compiled tree; lives as long as this filter.
  const FilterNode& root() const noexcept { return *_root; }

  // Text equalities on "user_id", "agent_id" and "run_id" that every matching payload meets
  // (found at the root, in root "AND" lists and in a root "metadata" mapping).
  const std::vector<std::pair<std::string, std::string>>& required_identity() const noexcept {
    return _required_identity;
  }
  // Whether those equalities are the whole filter.
  bool identity_only() const noexcept { return _identity_only; }
  // matches() for a payload already known to meet every required_identity() equality with a
  // text of its own: only the rest of the filter is evaluated.
  bool matches_beyond_identity(const host::Json& payload) const;

 private:
  std::shared_ptr<const FilterNode> _root;
  // The tree without the equalities of required_identity(); the root itself when it has none.
  std::shared_ptr<const FilterNode> _beyond_identity;
  std::vector<std::pair<std::string, std::string>> _required_identity;
  bool _identity_only = true;
};

}  // namespace mem0
