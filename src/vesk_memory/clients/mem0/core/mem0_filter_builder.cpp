/*
 * Produces a finished filter tree in two stages: the strategy turns identifiers and scopes into a
 * base tree, and the enhancer then appends the optional clauses to it.
 */
#include "vesk_memory/clients/mem0/core/mem0_filter_builder.hpp"

#include <utility>

namespace vesk_memory::clients {

Mem0FilterBuilder::Mem0FilterBuilder(LaneMarking marking) : _strategy(marking), _enhancer() {}

TimeRange Mem0FilterBuilder::extract_time_range(const std::optional<host::Json>& metadata) const {
  return _enhancer.extract_time_range(metadata);
}

std::optional<FilterDict> Mem0FilterBuilder::build_search_filters(const BuildSearchFiltersArgs& args) const {
  // Unset or empty scopes give no tree, even when both identifiers are present.
  std::optional<FilterDict> base = _strategy.get_base_filters(args.user_id, args.agent_id, args.scopes);
  // No base tree means nothing to search: the metadata (time window included) is not read.
  if (!base || base->empty()) return std::nullopt;

  // The enhancer leaves these two keys out of its metadata clauses and takes bounds only as
  // separate arguments, so without this step the window would be silently dropped.
  auto [start_time, end_time] = extract_time_range(args.metadata);
  return _enhancer.enhance_filters(std::move(base), {.metadata = args.metadata,
                                                     .app_id = args.app_id,
                                                     .keywords = args.keywords,
                                                     .start_time = std::move(start_time),
                                                     .end_time = std::move(end_time)});
}

}  // namespace vesk_memory::clients
