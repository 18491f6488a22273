#include "vesk_memory/knowledge/extractors/contribution_factory.hpp"

#include <memory>
#include <string>
#include <utility>

#include "host/errors.hpp"
#include "host/text.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/knowledge/constants.hpp"

namespace vesk_memory::knowledge {
namespace {

const std::shared_ptr<vesk_core::Logger>& factory_logger() {
  static const auto logger = vesk_core::LoggerManager().get_logger("GraphContributionFactory");
  return logger;
}

bool blank(const std::string& name) { return host::py_strip_view(name).empty(); }

// Drops the entities the model named with a blank text and the relationships with a blank end:
// stored, each would be a nameless node every such relationship of the owner meets at. One
// warning for the extraction, whatever it held; the rest of it is kept.
void drop_blank_names(ExtractedGraphPayload& payload, const std::string& source_id) {
  const auto nodes = std::erase_if(payload.nodes, [](const vesk_core::Node& node) { return blank(node.id); });
  const auto edges = std::erase_if(payload.edges, [](const vesk_core::Edge& edge) {
    return blank(edge.source_id) || blank(edge.target_id);
  });
  if (nodes == 0 && edges == 0) return;
  factory_logger()->warning(
      "knowledge_blank_names_skipped source_id=%s skipped_entities=%s skipped_relationships=%s "
      "cause=the extraction named them with a blank text",
      source_id, nodes, edges);
}

}  // namespace

GraphContribution GraphContributionFactory::build(GraphContributionBuildArgs args) {
  std::string source_id = host::py_strip(args.source_id);
  if (source_id.empty()) throw host::ValueError("source_id must be a non-empty string");
  drop_blank_names(args.payload, source_id);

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
