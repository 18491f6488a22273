#include "vesk_memory/knowledge/extractors/contribution_factory.hpp"

#include <utility>

#include "host/errors.hpp"
#include "host/text.hpp"
#include "vesk_memory/knowledge/constants.hpp"

namespace vesk_memory::knowledge {

GraphContribution GraphContributionFactory::build(GraphContributionBuildArgs args) {
  std::string source_id = host::py_strip(args.source_id);
  if (source_id.empty()) throw host::ValueError("source_id must be a non-empty string");

  host::Json metadata = host::Json::object();
  if (args.metadata && args.metadata->is_object()) {
    for (const auto& [key, value] : args.metadata->items()) metadata[key] = value;
  }
  if (args.payload.metadata.is_object()) {
    for (const auto& [key, value] : args.payload.metadata.items()) metadata[key] = value;
  }
  metadata[std::string(KG_SOURCE_ID_METADATA_KEY)] = source_id;
  metadata[std::string(KG_FACTS_METADATA_KEY)] = args.payload.facts;

  // args holds its own copy of the payload, so moving its parts out leaves the caller's alone.
  return {.source_id = std::move(source_id),
          .user_id = std::move(args.user_id),
          .agent_id = std::move(args.agent_id),
          .nodes = std::move(args.payload.nodes),
          .edges = std::move(args.payload.edges),
          .facts = std::move(args.payload.facts),
          .metadata = std::move(metadata)};
}

}  // namespace vesk_memory::knowledge
