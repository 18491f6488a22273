/*
 * Checks that rows are reordered by the cosine similarity of their text to the query. A fake
 * invoker maps texts to fixed vectors and records its calls, so the expected order can be worked
 * out by hand and the embedded batch inspected. The last test covers the registry, which maps a
 * class name to a factory taking an invoker.
 */
#include "vesk_retrieval/reranker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/run_task.hpp"

namespace vesk_retrieval {
namespace {

using test_support::FakeEMInvoker;
using test_support::run_task;
using vesk_core::Chunk;

std::vector<std::string> ids_of(const std::vector<Chunk>& rows) {
  std::vector<std::string> out;
  for (const Chunk& row : rows) out.push_back(row.id);
  return out;
}

TEST(SimilarityReranker, OrdersRowsByCosineSimilarityWithOneEmbeddingCall) {
  auto em = std::make_shared<FakeEMInvoker>();
  // Against the query (1, 0), the tea row scores 0.9 / sqrt(0.82), about 0.99, the mixed row about
  // 0.71 and the coffee row 0. The incoming scores run the other way, so the result shows that
  // they play no part.
  em->vectors = {{"green tea", {1.0, 0.0}},
                 {"likes coffee", {0.0, 1.0}},
                 {"drinks green tea", {0.9, 0.1}},
                 {"tea or coffee", {0.5, 0.5}}};
  SimilarityReranker reranker(em);
  const std::vector<Chunk> rows{{.id = "coffee", .content = "likes coffee", .score = 0.9},
                                {.id = "both", .content = "tea or coffee", .score = 0.8},
                                {.id = "tea", .content = "drinks green tea", .score = 0.1}};

  auto reranked = run_task(reranker.rerank(rows, "green tea"));

  EXPECT_EQ(ids_of(reranked), (std::vector<std::string>{"tea", "both", "coffee"}));
  EXPECT_EQ(reranked[0], rows[2]);  // rows, scores included, are handed back unchanged
  // The query and all rows go out in one batch, query first and rows in incoming order.
  ASSERT_EQ(em->calls.size(), 1u);
  EXPECT_EQ(em->calls[0].texts, (std::vector<std::string>{"green tea", "likes coffee",
                                                          "tea or coffee", "drinks green tea"}));
}

TEST(SimilarityReranker, EqualSimilarityKeepsTheIncomingOrder) {
  auto em = std::make_shared<FakeEMInvoker>();
  // Length cancels out in a cosine, so x at (2, 0) scores 1. The two x rows tie at 1 and the other
  // three at 0, and each group must keep its incoming order.
  em->vectors = {{"q", {1.0, 0.0}}, {"x", {2.0, 0.0}}, {"y", {0.0, 1.0}}};
  SimilarityReranker reranker(em);
  // Absent content embeds as the empty text, which has no vector here: a zero vector scores 0.
  const std::vector<Chunk> rows{{.id = "none"}, {.id = "y1", .content = "y"},
                                {.id = "x1", .content = "x"}, {.id = "y2", .content = "y"},
                                {.id = "x2", .content = "x"}};
  auto reranked = run_task(reranker.rerank(rows, "q"));
  EXPECT_EQ(ids_of(reranked), (std::vector<std::string>{"x1", "x2", "none", "y1", "y2"}));
  // Index 0 is the query, so index 1 is the row without content.
  EXPECT_EQ(em->calls[0].texts[1], "");
}

TEST(SimilarityReranker, InvokerErrorsReachTheCaller) {
  auto em = std::make_shared<FakeEMInvoker>();
  em->error = std::make_exception_ptr(host::RuntimeError("embedding service down"));
  SimilarityReranker reranker(em);
  EXPECT_THROW(run_task(reranker.rerank({{.id = "a"}, {.id = "b"}}, "q")), host::RuntimeError);
}

TEST(SimilarityReranker, DifferingDimensionsRaiseValueError) {
  auto em = std::make_shared<FakeEMInvoker>();
  // The query has two components and the row three, so no cosine can be formed between them.
  em->vectors = {{"q", {1.0, 0.0}}, {"a", {1.0, 0.0, 0.0}}};
  SimilarityReranker reranker(em);
  EXPECT_THROW(run_task(reranker.rerank({{.id = "a", .content = "a"}, {.id = "b"}}, "q")),
               host::ValueError);
}

TEST(RerankerClasses, OfferTheSimilarityReranker) {
  const RerankerRegistry& classes = reranker_classes();
  ASSERT_EQ(classes.size(), 1u);
  ASSERT_TRUE(classes.contains("SimilarityReranker"));
  auto reranker = classes.at("SimilarityReranker")(std::make_shared<FakeEMInvoker>());
  EXPECT_NE(dynamic_cast<SimilarityReranker*>(reranker.get()), nullptr);
}

}  // namespace
}  // namespace vesk_retrieval
