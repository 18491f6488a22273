/*
 * Runs cosine over a table of queries and candidates and checks one score per candidate, in order,
 * then checks the error for a candidate of another length.
 */
#include "vesk_core/similarity.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "host/errors.hpp"

namespace {

struct Case {
  const char* name;
  std::vector<double> vector;
  std::vector<std::vector<double>> vectors;
  std::vector<double> expected;
};

// A vector of length zero scores 0.0 instead of dividing by zero, and so do empty vectors. In
// "general" the dot product is 4+10+18=32 and the squared lengths are 14 and 77.
const Case CASES[] = {
    {"same direction", {1, 2, 3}, {{2, 4, 6}}, {1.0}},
    {"opposite", {1, 0}, {{-3, 0}}, {-1.0}},
    {"orthogonal", {1, 0}, {{0, 5}}, {0.0}},
    {"general", {1, 2, 3}, {{4, 5, 6}}, {32.0 / std::sqrt(14.0 * 77.0)}},
    {"several in order", {1, 0}, {{1, 1}, {0, 1}, {1, 0}}, {1.0 / std::sqrt(2.0), 0.0, 1.0}},
    {"zero candidate", {1, 2}, {{0, 0}, {1, 2}}, {0.0, 1.0}},
    {"zero query", {0, 0}, {{1, 2}, {0, 0}}, {0.0, 0.0}},
    {"no candidates", {1, 2}, {}, {}},
    {"empty vectors", {}, {{}}, {0.0}},
};

TEST(Cosine, ScoresEachVectorInOrder) {
  for (const Case& c : CASES) {
    const std::vector<double> scores = vesk_core::cosine(c.vector, c.vectors);
    ASSERT_EQ(scores.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      EXPECT_FALSE(std::isnan(scores[i])) << c.name;
      EXPECT_NEAR(scores[i], c.expected[i], 1e-12) << c.name << " #" << i;
    }
  }
}

TEST(Cosine, MismatchedDimensionIsAValueError) {
  try {
    vesk_core::cosine({1, 2, 3}, {{1, 2, 3}, {1, 2}});
    FAIL() << "no error";
  } catch (const host::ValueError& e) {
    // The index in the message counts from zero: the first candidate fits, the second is vector 1.
    EXPECT_EQ(e.message(), "Vector 1 has dimension 2, expected 3");
  }
}

}  // namespace
