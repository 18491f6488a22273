#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"

#include "host/errors.hpp"

namespace vesk_memory::knowledge {

std::shared_ptr<clients::BaseMemoryClient> make_memory_knowledge_orchestrator(
    MemoryKnowledgeOrchestratorArgs /*args*/) {
  throw host::NotImplementedError("knowledge graph orchestration is not available in this build");
}

}  // namespace vesk_memory::knowledge
