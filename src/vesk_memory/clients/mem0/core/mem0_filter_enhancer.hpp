// Mem0FilterEnhancer: adds metadata, app, keyword and time-window clauses to a base tree.
//
//   Mem0FilterEnhancer enhancer;
//   auto [start, end] = enhancer.extract_time_range(metadata);
//   std::optional<FilterDict> tree =
//       enhancer.enhance_filters(base, {.metadata = metadata, .keywords = kw, .start_time = start, .end_time = end});
//
// Added clauses follow the base clauses in this order: one clause per caller metadata entry
// (except "start_time" and "end_time"), {"app_id": A}, {"keywords": {"icontains": S}} or
// {"keywords": {"in": [T...]}}, and the time group {"OR": [created_at branch, updated_at
// branch]} with inclusive "gte"/"lte" bounds.
//
// A caller entry's clause is {"metadata": {K: V}}, but for the filter language's own keys:
// "AND", "OR" and "NOT" holding a list become that group of the tree, each item its one
// clause or an "AND" of its clauses (read the same way); a nested "metadata" mapping gives the
// clauses of its entries; "keywords", "$or" and "$not" stay as given at the tree's level. So
// every road reads a caller's groups as groups and the keys inside them as metadata keys:
//   {"OR": [{"t": "a"}, {"t": "b", "n": 1}]}
//     -> {"OR": [{"metadata": {"t": "a"}}, {"AND": [{"metadata": {"t": "b"}}, {"metadata": {"n": 1}}]}]}
// Nesting past host::MAX_JSON_NESTING_DEPTH stays one metadata leaf, for the readers to refuse.
//
// NOTE: an "OR" root is wrapped in a new "AND" root exactly once, by the first clause added:
// {"AND": [{"OR": old list}, added clauses...]}. An "AND" root gets the clauses appended.
//
// Stateless apart from its logger; safe to share between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/json.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/core/mem0_filter_strategy.hpp"

namespace vesk_memory::clients {

// A UTC time window: (start, end), each "YYYY-MM-DDTHH:MM:SSZ" or nothing when that bound is
// absent.
using TimeRange = std::pair<std::optional<std::string>, std::optional<std::string>>;

// The clauses enhance_filters may add; every field is optional.
struct EnhanceFiltersArgs {
  // The caller's metadata mapping, unchanged; its "start_time" and "end_time" entries are
  // left out of the metadata clauses. Never modified.
  std::optional<host::Json> metadata;
  // Added as given (not trimmed) unless missing or empty.
  std::optional<std::string> app_id;
  // A text (substring match, not trimmed) or a list whose non-blank items are matched as
  // texts (numbers written in decimal); anything else adds nothing.
  std::optional<host::Json> keywords;
  // UTC bounds as extract_time_range gives them; missing or empty means unbounded.
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
};

// The one rule for a caller's filter metadata: when set (truthy), it must be a mapping; an
// unset value (absent, null, empty) selects nothing extra. Every road that turns caller
// metadata into filter clauses checks it, so no road reads a text or a list as "no filter".
// Throws host::TypeError "metadata must be a mapping, not <kind>".
void require_metadata_mapping(const std::optional<host::Json>& metadata);

class Mem0FilterEnhancer {
 public:
  // Obtains the logger "Mem0FilterEnhancer".
  Mem0FilterEnhancer();

  // Reads the "start_time" and "end_time" entries of the caller's metadata as UTC bounds; a
  // date-only end means the end of that local day. A missing or null entry is an absent
  // bound. Throws host::ValueError, after logging the same text as a warning:
  //   "Invalid start_time format: '<raw>'. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, YYYY-MM-DD"
  //   "Invalid end_time format: '<raw>'. Expected formats: ..." (the same list)
  //   "start_time '<raw>' (<utc>) cannot be greater than end_time '<raw>' (<utc>). Time range would be invalid."
  // Equal bounds are accepted. Throws host::TypeError when metadata is not a mapping.
  TimeRange extract_time_range(const std::optional<host::Json>& metadata) const;

  // `base_filters` with the clauses of `args` added (see above); nothing when `base_filters`
  // is missing or empty. Works on its own copy: the caller's tree is never changed.
  // Throws host::KeyError("'OR'") when a clause is to be added to a root holding neither
  // "AND" nor "OR", and host::TypeError when metadata is not a mapping.
  std::optional<FilterDict> enhance_filters(std::optional<FilterDict> base_filters,
                                            const EnhanceFiltersArgs& args = {}) const;

 private:
  static FilterDict _add_metadata_filters(FilterDict filters, const host::Json& metadata);
  static FilterDict _add_app_id_filter(FilterDict filters, const std::string& app_id);
  FilterDict _add_keyword_filters(FilterDict filters, const host::Json& keywords) const;
  static FilterDict _add_time_filters(FilterDict filters, const std::optional<std::string>& start_time,
                                      const std::optional<std::string>& end_time);
  // The lower-bound clause (when a start is given) followed by the upper-bound clause.
  static host::Json _build_field_conditions(const std::string& field_name, const std::optional<std::string>& start_time,
                                            const std::optional<std::string>& end_time);
  // One clause stays itself; more become {"AND": list}.
  static host::Json _build_and_conditions_from_list(host::Json conditions);
  // One branch stays itself; more become {"OR": branches}.
  static host::Json _build_or_conditions_from_list(host::Json branches);
  static FilterDict _add_time_condition_to_filters(FilterDict filters, host::Json time_condition);
  // Zero or one keyword clause.
  host::Json _keywords_clauses(const host::Json& keywords) const;
  // False for null and blank texts, true for everything else (0, false and [] included).
  static bool _is_nonempty(const host::Json& value);

  // Set at construction.
  std::shared_ptr<vesk_core::Logger> _logger;
};

}  // namespace vesk_memory::clients
