// The default knowledge-graph components, built from a manager's configuration: the
// text-to-graph extractor and the knowledge client over the graph store.
//
//   if (!builder::extract_knowledge_graph_config(config).as_map().empty()) {
//     auto extractor = build_default_text_to_graph_extractor(config);   // first
//     auto knowledge = build_default_knowledge_client(config);
//   }
//
// Both take the whole configuration, not its "knowledge_graph" section.
// NOTE: knowledge-graph support is not part of this build yet: both raise NotImplementedError
// "knowledge graph support is not available in this build". Callers reach them only for a
// configuration that asks for a knowledge graph.
// Do not include directly; include "vesk_memory/knowledge/builders/builders.hpp".
#pragma once

#include <memory>

#include "vesk_memory/builder/memory_manager/config.hpp"

namespace vesk_memory::knowledge {

// Contracts of the knowledge area.
class BaseTextToGraphExtractor;
class BaseKnowledgeClient;

std::shared_ptr<BaseTextToGraphExtractor> build_default_text_to_graph_extractor(
    const builder::MemoryConfigInput& config);

std::shared_ptr<BaseKnowledgeClient> build_default_knowledge_client(
    const builder::MemoryConfigInput& config);

}  // namespace vesk_memory::knowledge
