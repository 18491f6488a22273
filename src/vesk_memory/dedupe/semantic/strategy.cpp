#include "vesk_memory/dedupe/semantic/strategy.hpp"

#include <utility>

#include "host/text.hpp"

namespace vesk_memory::dedupe {

host::Task<std::vector<vesk_core::Chunk>> EmbeddingSemanticMemoryDedupeStrategy::find_duplicate_candidates(
    FindDuplicateCandidatesArgs args) {
  // Every argument is gathered first, so a target that cannot filter raises before a search.
  clients::SearchArgs search{
      // The anchor's content is the query.
      .query = args.anchor.content.value_or(""),
      .user_id = args.target.user_id(),
      .agent_id = args.target.agent_id(),
      .scopes = args.target.scopes(),
      .metadata = args.target.metadata_filter(),
      .threshold = args.threshold,
      .top_k = args.top_k,
      // Important rows join only as ordinary matches, and the order stays the search's own.
      .include_important = false,
      .rerank = false,
  };
  // A blank anchor means nothing to compare by, and a search refuses a blank query: no twins.
  if (host::py_strip_view(search.query).empty()) co_return std::vector<vesk_core::Chunk>{};
  co_return co_await args.client.search(std::move(search));
}

}  // namespace vesk_memory::dedupe
