/*
 * Checks the hashing embedder by both ways in: `invoke` on an instance, run as a task, and the
 * static `embed`, whose vectors `similarity` compares by cosine. The tests hold it to unit-length
 * vectors that ignore case and punctuation, and to ranking by shared words. They also check that a
 * width given for one call leaves the instance's own width as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "support/run_task.hpp"
#include "vesk_core/similarity.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"

namespace {

using host::Json;
using test_support::run_task;
using vesk_inference::HashingEMInvoker;

// The square root of the vector's product with itself: {0.6, 0.8} gives 1. The start value must be
// 0.0, since an integer 0 would make the sum an integer and cut off each fraction.
double norm_of(const std::vector<double>& v) {
  return std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0));
}

// `cosine` scores one vector against a list, hence the list of one and `at(0)`.
double similarity(const std::string& a, const std::string& b) {
  return vesk_core::cosine(HashingEMInvoker::embed(a, 256), {HashingEMInvoker::embed(b, 256)}).at(0);
}

TEST(HashingEMInvoker, SameTextSameUnitVectorWhateverCaseOrPunctuation) {
  HashingEMInvoker em;
  const auto batch = run_task(em.invoke(std::vector<std::string>{"I like green tea.", "i LIKE green, tea", ""}));
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].size(), 256u);
  EXPECT_NEAR(norm_of(batch[0]), 1.0, 1e-12);
  EXPECT_EQ(batch[0], batch[1]);
  EXPECT_EQ(batch[0], run_task(em.invoke("I like green tea.")));
  // A text without words still gets a unit vector of its own.
  EXPECT_NEAR(norm_of(batch[2]), 1.0, 1e-12);
}

TEST(HashingEMInvoker, SharedWordsRankAboveUnrelatedText) {
  const std::string query = "what tea does the user like";
  EXPECT_GT(similarity(query, "the user likes green tea"), similarity(query, "works as a pilot in Oslo"));
  EXPECT_NEAR(similarity("STRASSE Berlin", "strasse, berlin!"), 1.0, 1e-12);
  // Word overlap only: synonyms are unrelated.
  EXPECT_LT(similarity("car", "automobile"), 0.5);
}

TEST(HashingEMInvoker, DimensionsHyperparameterPerCall) {
  HashingEMInvoker em({.dimensions = 32});
  EXPECT_EQ(run_task(em.invoke("tea")).size(), 32u);
  EXPECT_EQ(run_task(em.invoke("tea", Json{{"dimensions", 8}})).size(), 8u);
  // Back to 32: the 8 above held for its own call only.
  EXPECT_EQ(run_task(em.invoke("tea")).size(), 32u);
  for (const Json& bad : {Json(0), Json(-3), Json("8"), Json(1.5)}) {
    EXPECT_THROW(run_task(em.invoke("tea", Json{{"dimensions", bad}})), host::ValueError) << bad.dump();
  }
  EXPECT_THROW(HashingEMInvoker({.dimensions = 0}), host::ValueError);
}

}  // namespace
