// Duplicate-candidate strategies: how the dedupe job finds the rows of a partition that are
// close to one anchor row.
//
//   EmbeddingSemanticMemoryDedupeStrategy strategy;
//   FindDuplicateCandidatesArgs args{.client = client, .target = target, .anchor = row,
//                                    .threshold = 0.65, .top_k = 100};
//   std::vector<vesk_core::Chunk> rows = co_await strategy.find_duplicate_candidates(args);
//
// NOTE: a strategy returns candidates as found; the job itself drops the anchor, rows without
// an id and rows already handled.
#pragma once

#include <vector>

#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/dedupe/semantic/models.hpp"

namespace vesk_memory::dedupe {

struct FindDuplicateCandidatesArgs {
  // Runs the search; outlives the call.
  clients::BaseMemoryClient& client;
  // The partition being processed.
  SemanticMemoryDedupeTarget target;
  // The row whose near-duplicates are wanted.
  vesk_core::Chunk anchor;
  // Similarity threshold.
  double threshold;
  // Largest number of rows to ask for (at least 1).
  int top_k;
};

// Small extension contract for duplicate-candidate resolution.
class BaseSemanticMemoryDedupeStrategy {
 public:
  virtual ~BaseSemanticMemoryDedupeStrategy() = default;

  // The candidate rows for `args.anchor`. Errors reach the caller unchanged.
  virtual host::Task<std::vector<vesk_core::Chunk>> find_duplicate_candidates(
      FindDuplicateCandidatesArgs args) = 0;
};

// Embedding-only duplicate-candidate strategy.
//
// One thresholded semantic search of the client, confined to the target's user, agent, scope
// and source/target metadata, without important rows and without reranking; the rows come back
// exactly as the client gave them. Stateless.
// Throws ValueError "source and target must be available for dedupe filtering", before any
// search, for a target without a source or a target.
class EmbeddingSemanticMemoryDedupeStrategy final : public BaseSemanticMemoryDedupeStrategy {
 public:
  host::Task<std::vector<vesk_core::Chunk>> find_duplicate_candidates(
      FindDuplicateCandidatesArgs args) override;
};

}  // namespace vesk_memory::dedupe
