#include "mem0/vector_stores/dot_product.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "mem0/vector_stores/memory.hpp"

namespace mem0 {
namespace {

// Reproducible values in [-1, 1] (a small linear congruential generator).
std::vector<float> values(std::size_t n, std::uint32_t seed) {
  std::vector<float> out(n);
  std::uint32_t state = seed * 2654435761u + 1;
  for (float& x : out) {
    state = state * 1664525u + 1013904223u;
    x = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
  return out;
}

struct Reference {
  double dot = 0;
  double magnitude = 0;  // sum of |a_i * b_i|: the scale of the rounding error
};

Reference reference(const std::vector<float>& a, const std::vector<float>& b) {
  Reference r;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double p = static_cast<double>(a[i]) * b[i];
    r.dot += p;
    r.magnitude += std::fabs(p);
  }
  return r;
}

// Restores the machine's best path when a test ends, whatever happened in it.
struct PortableForced {
  PortableForced() { force_portable_dot_product(true); }
  ~PortableForced() { force_portable_dot_product(false); }
};

// Lengths around each block the paths read at once (8 and 32), and real embedding widths.
constexpr std::size_t LENGTHS[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 383, 384, 385, 1535, 1536, 1537};

TEST(DotProduct, EveryPathAgreesWithTheExactSumOnEveryLength) {
  std::vector<std::pair<std::string, DotProduct>> paths{{"portable", &portable_dot_product}};
  if (const DotProduct vector = vector_dot_product()) paths.emplace_back("avx2_fma", vector);
  for (const auto& [name, dot] : paths) {
    for (const std::size_t n : LENGTHS) {
      // Exactly sized buffers, one of them read from an odd address: any read past the end
      // or a misaligned full-width load shows under the sanitizers.
      const std::vector<float> a = values(n, static_cast<std::uint32_t>(n));
      std::vector<float> shifted(n + 1);
      const std::vector<float> b = values(n, static_cast<std::uint32_t>(n) + 7);
      std::copy(b.begin(), b.end(), shifted.begin() + 1);
      const Reference expected = reference(a, b);
      const float got = dot(a.data(), shifted.data() + 1, n);
      EXPECT_NEAR(got, expected.dot, 1e-6 * expected.magnitude + 1e-7) << name << " length " << n;
    }
  }
}

// A row scores the same bits in a run as alone, wherever it sits in the run: equal rows must
// tie within one path. Runs of every length above, rows read from an odd address.
TEST(DotProduct, EveryRowScorerScoresEachRowExactlyAsItsDotProduct) {
  std::vector<std::tuple<std::string, DotProduct, RowScorer>> paths{
      {"portable", &portable_dot_product, &portable_row_scorer}};
  if (vector_row_scorer() != nullptr) paths.emplace_back("avx2_fma", vector_dot_product(), vector_row_scorer());
  constexpr std::size_t ROWS = 5;
  for (const auto& [name, dot, score_rows] : paths) {
    for (const std::size_t n : LENGTHS) {
      const std::vector<float> query = values(n, 11);
      std::vector<float> shifted(ROWS * n + 1);
      const std::vector<float> matrix = values(ROWS * n, static_cast<std::uint32_t>(n) + 3);
      std::copy(matrix.begin(), matrix.end(), shifted.begin() + 1);
      std::vector<float> scores(ROWS, -1.0f);
      score_rows(shifted.data() + 1, ROWS, n, query.data(), scores.data());
      for (std::size_t row = 0; row < ROWS; ++row) {
        EXPECT_EQ(scores[row], dot(shifted.data() + 1 + row * n, query.data(), n))
            << name << " length " << n << " row " << row;
      }
    }
  }
}

TEST(DotProduct, EmptyVectorsScoreZeroWithoutBeingRead) {
  EXPECT_EQ(portable_dot_product(nullptr, nullptr, 0), 0.0f);
  if (const DotProduct vector = vector_dot_product()) EXPECT_EQ(vector(nullptr, nullptr, 0), 0.0f);
}

TEST(DotProduct, TheSwitchChoosesThePortablePathAndGivesTheBestOneBack) {
  const DotProduct best = vector_dot_product() != nullptr ? vector_dot_product() : &portable_dot_product;
  const RowScorer best_scorer = vector_row_scorer() != nullptr ? vector_row_scorer() : &portable_row_scorer;
  EXPECT_EQ(vector_dot_product() == nullptr, vector_row_scorer() == nullptr);
  EXPECT_EQ(dot_product(), best);
  EXPECT_EQ(row_scorer(), best_scorer);
  {
    PortableForced forced;
    EXPECT_EQ(dot_product(), &portable_dot_product);
    EXPECT_EQ(row_scorer(), &portable_row_scorer);
  }
  EXPECT_EQ(dot_product(), best);
  EXPECT_EQ(row_scorer(), best_scorer);
}

// The store ranks the same rows the same way on either path: same ids in the same order
// (equal vectors tie, newest first), scores equal within float rounding.
TEST(DotProduct, StoreSearchRanksAlikeOnBothPaths) {
  for (const std::size_t dims : {1u, 7u, 9u, 384u, 1536u}) {
    MemoryVectorStore store({.embedding_model_dims = static_cast<std::int64_t>(dims)});
    std::vector<std::vector<float>> vectors;
    std::vector<host::Json> payloads;
    std::vector<std::string> ids;
    for (std::uint32_t i = 0; i < 40; ++i) {
      // Every fifth row repeats an earlier one, so ties must resolve newest first.
      vectors.push_back(values(dims, i % 5 == 4 ? i - 4 : i));
      payloads.push_back({{"user_id", "u1"}, {"data", "row " + std::to_string(i)}});
      ids.push_back("r" + std::to_string(i));
    }
    store.insert(vectors, payloads, ids);
    const VectorSearchArgs args{.vectors = values(dims, 1000), .filters = {{"user_id", "u1"}}, .top_k = 12};

    const std::vector<OutputData> best = store.search(args);
    std::vector<OutputData> portable;
    {
      PortableForced forced;
      portable = store.search(args);
    }
    ASSERT_EQ(best.size(), portable.size()) << "width " << dims;
    for (std::size_t i = 0; i < best.size(); ++i) {
      EXPECT_EQ(best[i].id, portable[i].id) << "width " << dims << " rank " << i;
      EXPECT_NEAR(*best[i].score, *portable[i].score, 1e-5) << "width " << dims << " rank " << i;
    }
  }
}

}  // namespace
}  // namespace mem0
