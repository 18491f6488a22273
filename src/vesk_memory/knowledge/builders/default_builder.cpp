/*
 * Answers both default knowledge-graph builds with host::NotImplementedError, whatever the
 * configuration holds, through one shared helper.
 */
#include "vesk_memory/knowledge/builders/default_builder.hpp"

#include "host/errors.hpp"

namespace vesk_memory::knowledge {

namespace {

// Being [[noreturn]] lets the builders below end without a return statement despite their pointer
// results.
[[noreturn]] void throw_knowledge_graph_unavailable() {
  throw host::NotImplementedError("knowledge graph support is not available in this build");
}

}  // namespace

std::shared_ptr<BaseTextToGraphExtractor> build_default_text_to_graph_extractor(
    const builder::MemoryConfigInput& /*config*/) {
  throw_knowledge_graph_unavailable();
}

std::shared_ptr<BaseKnowledgeClient> build_default_knowledge_client(
    const builder::MemoryConfigInput& /*config*/) {
  throw_knowledge_graph_unavailable();
}

}  // namespace vesk_memory::knowledge
