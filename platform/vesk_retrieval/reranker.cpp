#include "vesk_retrieval/reranker.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <utility>

#include "host/no_destructor.hpp"
#include "vesk_core/similarity.hpp"

namespace vesk_retrieval {

SimilarityReranker::SimilarityReranker(std::shared_ptr<vesk_inference::BaseEMInvoker> em_invoker)
    : _em_invoker(std::move(em_invoker)) {}

host::Task<std::vector<vesk_core::Chunk>> SimilarityReranker::rerank(
    std::vector<vesk_core::Chunk> chunks, std::string query) {
  if (chunks.empty()) co_return chunks;

  // One batch: the query first, then the rows in their incoming order.
  std::vector<std::string> texts;
  texts.reserve(chunks.size() + 1);
  texts.push_back(std::move(query));
  for (const vesk_core::Chunk& chunk : chunks) texts.push_back(chunk.content.value_or(""));

  // invoke() itself raises ValueError unless there is one vector per text.
  std::vector<std::vector<double>> vectors = co_await _em_invoker->invoke(std::move(texts));
  const std::vector<double> query_vector = std::move(vectors.front());
  vectors.erase(vectors.begin());
  std::vector<double> scores = vesk_core::cosine(query_vector, vectors);
  // A NaN compares with nothing and would break the sort's ordering: rank it last.
  for (double& score : scores)
    if (std::isnan(score)) score = -std::numeric_limits<double>::infinity();

  std::vector<std::size_t> order(chunks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&scores](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });

  std::vector<vesk_core::Chunk> reranked;
  reranked.reserve(chunks.size());
  for (std::size_t index : order) reranked.push_back(std::move(chunks[index]));
  co_return reranked;
}

const RerankerRegistry& reranker_classes() {
  static const host::NoDestructor<RerankerRegistry> classes(RerankerRegistry{
      {"SimilarityReranker",
       [](std::shared_ptr<vesk_inference::BaseEMInvoker> em_invoker) -> std::unique_ptr<BaseReranker> {
         return std::make_unique<SimilarityReranker>(std::move(em_invoker));
       }},
  });
  return *classes;
}

}  // namespace vesk_retrieval
