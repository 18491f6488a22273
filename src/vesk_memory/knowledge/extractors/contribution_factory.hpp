// GraphContributionFactory: turns one extraction and its source context into the
// provenance-aware contribution a knowledge client stores.
//
//   GraphContribution c = GraphContributionFactory::build({.source_id = "kg-memory-row:m1",
//       .user_id = "u", .agent_id = "a", .payload = payload, .metadata = row_metadata});
//
// Metadata precedence: the factory's "kg_source_id" and "kg_facts", then the payload's
// metadata, then the caller's. A key set again keeps the place where it first entered.
// The contribution owns copies of the payload's nodes, edges and facts; the inputs are not
// changed.
// An entity whose id (its name) is blank, and a relationship with a blank end, are left out,
// with one warning naming the source id and how many were left out
// ("knowledge_blank_names_skipped ..."); the rest of the extraction is kept.
// Raises host::ValueError "source_id must be a non-empty string" for a blank source id.
#pragma once

#include <optional>
#include <string>

#include "host/json.hpp"
#include "vesk_memory/knowledge/models/schema.hpp"

namespace vesk_memory::knowledge {

// Arguments of GraphContributionFactory::build.
struct GraphContributionBuildArgs {
  std::string source_id;  // trimmed of Unicode whitespace; blank is refused
  std::string user_id;    // the canonical user id, passed on unchanged
  std::string agent_id;   // the canonical agent id, passed on unchanged
  ExtractedGraphPayload payload;
  std::optional<host::Json> metadata;  // caller metadata (a mapping); absent or empty adds nothing
};

class GraphContributionFactory {
 public:
  static GraphContribution build(GraphContributionBuildArgs args);
};

}  // namespace vesk_memory::knowledge
