// Mem0FilterBuilder: the one way the memory clients get the filter tree of a search or listing.
//
//   Mem0FilterBuilder builder;
//   std::optional<FilterDict> tree = builder.build_search_filters(
//       {.user_id = "u1", .agent_id = "a1", .scopes = std::set{MemoryScope::USER}, .metadata = md, .app_id = app});
//
// Runs the base-filter strategy (identifiers, scopes and, for a builder made with
// LaneMarking::every_row, each lane's marker), then the enhancer (metadata, app id,
// keywords, and the time window selected by the metadata's "start_time" and "end_time").
// Stateless; one builder may serve concurrent searches.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "host/json.hpp"
#include "vesk_memory/clients/mem0/core/mem0_filter_enhancer.hpp"
#include "vesk_memory/clients/mem0/core/mem0_filter_strategy.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients {

struct BuildSearchFiltersArgs {
  // Raw identifiers; stripped by the strategy, blank counts as missing.
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::set<MemoryScope>> scopes;
  // The caller's metadata mapping; may hold "start_time" and "end_time". Never modified.
  std::optional<host::Json> metadata;
  std::optional<std::string> app_id;
  // A text or a list of texts (see EnhanceFiltersArgs::keywords).
  std::optional<host::Json> keywords;
};

class Mem0FilterBuilder {
 public:
  explicit Mem0FilterBuilder(LaneMarking marking = LaneMarking::where_written);

  // The enhancer's extract_time_range: throws host::ValueError with its messages.
  TimeRange extract_time_range(const std::optional<host::Json>& metadata) const;

  // The finished filter tree, or nothing when the identifiers and scopes select no base tree.
  // Throws host::ValueError for an unreadable or reversed time window.
  // NOTE: without a base tree the metadata is not read at all, so a malformed time window
  // raises nothing then.
  std::optional<FilterDict> build_search_filters(const BuildSearchFiltersArgs& args) const;

 private:
  // Set at construction, read-only afterwards.
  Mem0FilterStrategy _strategy;
  Mem0FilterEnhancer _enhancer;
};

}  // namespace vesk_memory::clients
