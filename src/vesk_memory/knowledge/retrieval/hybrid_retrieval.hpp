// HybridMemoryRetriever: answers one search with vector-memory rows and knowledge-graph facts
// together, rescored with fixed boosts, merged, deduplicated, sorted and cut.
//
//   HybridMemoryRetriever retriever({.memory_client = client, .knowledge_client = graph,
//                                    .seed_resolver = resolver});
//   clients::SearchArgs args{.query = "how is Ana related to Bo", .user_id = "u"};
//   auto [rows, memory_ids] = co_await retriever.search_with_memory_ids(std::move(args));
//
// The memory side (the reranking search when there is one, else the memory client's search)
// and the knowledge side (seed resolution, then traversal) run concurrently. A side that fails
// with an ordinary error logs a warning on "HybridMemoryRetriever" ("Memory retrieval failed
// for user_id=%s agent_id=%s: %s", then "Knowledge retrieval failed ...") and contributes
// nothing; cancellation is never absorbed. A fact whose every owner memory is gone is left out
// and its records detached, with a warning "knowledge_facts_of_deleted_memories_withdrawn".
// Scores: an important memory row gains IMPORTANT_MEMORY_BOOST when important memories are
// asked for; every fact gains RELATIONAL_QUERY_BOOST when the query is relational; a missing
// score counts as 0.0. With `top_k` absent nothing is cut; a `top_k` of 0 or less keeps no row
// apart from the important rows of a search with `include_important`.
// NOTE: shares its collaborators with the orchestrator that built it; it must outlive every
// search it runs.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/knowledge/models/schema.hpp"

namespace vesk_memory::clients {
class RetrievalRerankingSearch;
}

namespace vesk_memory::knowledge {

class BaseKnowledgeClient;
class BaseKnowledgeSeedResolver;

// The count of seeds and facts asked of the knowledge side when `top_k` is absent or not
// positive.
inline constexpr int HYBRID_DEFAULT_KNOWLEDGE_TOP_K = 10;

class HybridMemoryRetriever {
 public:
  struct Options {
    std::shared_ptr<clients::BaseMemoryClient> memory_client;         // required
    std::shared_ptr<BaseKnowledgeClient> knowledge_client;            // required
    std::shared_ptr<const clients::RetrievalRerankingSearch> retrieval_reranking_search;  // may be null
    std::shared_ptr<BaseKnowledgeSeedResolver> seed_resolver;         // required
  };

  explicit HybridMemoryRetriever(Options options);

  // The rows of search_with_memory_ids().
  host::Task<std::vector<vesk_core::Chunk>> search(clients::SearchArgs args) const;

  // The final rows, and the ids of the memory side's rows among them, in result order, each
  // once (a fact's id only when it equals a memory row's id).
  host::Task<std::pair<std::vector<vesk_core::Chunk>, std::vector<std::string>>>
  search_with_memory_ids(clients::SearchArgs args) const;

 private:
  host::Task<std::vector<vesk_core::Chunk>> _search_memory(clients::SearchArgs args) const;
  // The facts whose memories stand (standing_facts.hpp); the records of memories found gone
  // are detached, each failure logged.
  host::Task<std::vector<KnowledgeFact>> _facts_of_standing_memories(
      std::vector<KnowledgeFact> facts, const std::vector<vesk_core::Chunk>& memory_rows) const;
  host::Task<std::vector<KnowledgeFact>> _search_knowledge(std::string query,
                                                           std::optional<std::string> user_id,
                                                           std::optional<std::string> agent_id,
                                                           std::optional<host::Json> metadata,
                                                           int top_k) const;

  // Set at construction.
  std::shared_ptr<clients::BaseMemoryClient> _memory_client;
  std::shared_ptr<BaseKnowledgeClient> _knowledge_client;
  std::shared_ptr<const clients::RetrievalRerankingSearch> _retrieval_reranking_search;
  std::shared_ptr<BaseKnowledgeSeedResolver> _seed_resolver;
};

}  // namespace vesk_memory::knowledge
