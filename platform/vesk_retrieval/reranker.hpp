// Rerankers: reorder result rows by how well they answer a query.
//
//   vesk_retrieval::SimilarityReranker reranker(em_invoker);
//   std::vector<vesk_core::Chunk> ordered = co_await reranker.rerank(rows, "what tea do I like");
//
// The classes this library offers are also listed by name in reranker_classes(), for callers
// that choose a class at run time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_inference/base_em_invoker.hpp"

namespace vesk_retrieval {

// A reranker: the same rows in a new order.
class BaseReranker {
 public:
  virtual ~BaseReranker() = default;

  // The rows of `chunks`, best answer to `query` first. Rows are returned unchanged.
  virtual host::Task<std::vector<vesk_core::Chunk>> rerank(std::vector<vesk_core::Chunk> chunks,
                                                          std::string query) = 0;
};

// Orders rows by the cosine similarity of their content's embedding to the query's.
//
// One embedding call per rerank: the query first, then every row's content (absent content
// embeds as the empty text). Rows with equal similarity keep their incoming order. Scores are
// left as they were.
// Raises what the invoker raises, and ValueError when it answers with another number of
// vectors than it was given texts, or with vectors of differing dimension.
class SimilarityReranker final : public BaseReranker {
 public:
  // Borrows `em_invoker` (shared), never closes it. REQUIRES: em_invoker is not null.
  explicit SimilarityReranker(std::shared_ptr<vesk_inference::BaseEMInvoker> em_invoker);

  host::Task<std::vector<vesk_core::Chunk>> rerank(std::vector<vesk_core::Chunk> chunks,
                                                  std::string query) override;

 private:
  // Set at construction.
  std::shared_ptr<vesk_inference::BaseEMInvoker> _em_invoker;
};

// Builds a reranker of one class around an embedding invoker.
using RerankerFactory =
    std::function<std::unique_ptr<BaseReranker>(std::shared_ptr<vesk_inference::BaseEMInvoker>)>;

// Reranker classes by class name.
using RerankerRegistry = std::map<std::string, RerankerFactory>;

// The classes this library offers: "SimilarityReranker". The reference stays valid for the
// life of the process.
const RerankerRegistry& reranker_classes();

}  // namespace vesk_retrieval
