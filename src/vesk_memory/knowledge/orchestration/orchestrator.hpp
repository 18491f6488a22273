// The knowledge orchestrator: stands in for the memory client when a knowledge graph is
// configured, running every memory operation through the client and keeping the graph in step.
//
//   std::shared_ptr<clients::BaseMemoryClient> orchestrator = make_memory_knowledge_orchestrator(
//       {.memory_client = client, .text_to_graph_extractor = extractor, .knowledge_client = kc});
//   auto rows = co_await orchestrator->search(std::move(args));
//   if (auto* ids = dynamic_cast<SearchWithMemoryIdsCapability*>(orchestrator.get())) ...
//
// The orchestrator offers the memory client's six operations (it implements BaseMemoryClient)
// and SearchWithMemoryIdsCapability. None of its operations turns an error of its memory
// client into a result.
// NOTE: the orchestrator is not part of this build yet: make_memory_knowledge_orchestrator()
// raises NotImplementedError "knowledge graph orchestration is not available in this build".
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/memory_client.hpp"

namespace vesk_memory::clients {
class RetrievalRerankingSearch;
}

namespace vesk_memory::knowledge {

class BaseTextToGraphExtractor;
class BaseKnowledgeClient;

// A search that also names the vector-memory rows among its results.
class SearchWithMemoryIdsCapability {
 public:
  virtual ~SearchWithMemoryIdsCapability() = default;

  // The result rows, and the ids of the vector-memory rows among them.
  virtual host::Task<std::pair<std::vector<vesk_core::Chunk>, std::vector<std::string>>>
  search_with_memory_ids(clients::SearchArgs args) = 0;
};

// The orchestrator's construction arguments as the memory manager passes them.
struct MemoryKnowledgeOrchestratorArgs {
  std::shared_ptr<clients::BaseMemoryClient> memory_client;  // required
  std::shared_ptr<const clients::RetrievalRerankingSearch> retrieval_reranking_search;
  std::shared_ptr<BaseTextToGraphExtractor> text_to_graph_extractor;
  std::shared_ptr<BaseKnowledgeClient> knowledge_client;
};

std::shared_ptr<clients::BaseMemoryClient> make_memory_knowledge_orchestrator(
    MemoryKnowledgeOrchestratorArgs args);

}  // namespace vesk_memory::knowledge
