#include "mem0/vector_stores/ranked_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace mem0 {
namespace {

// Scores drawn from a few values so that many rows tie, some rows left out of the scan.
struct Rows {
  std::vector<float> scores;
  std::vector<std::uint64_t> seqs;
};

Rows generated_rows(std::size_t n, std::uint32_t seed, bool repeated_seqs) {
  Rows rows;
  std::uint32_t state = seed * 2654435761u + 1;
  const auto draw = [&](std::uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  };
  for (std::size_t row = 0; row < n; ++row) {
    const std::uint32_t kind = draw(8);
    rows.scores.push_back(kind == 0 ? RankedRows::UNSCORED : static_cast<float>(draw(5)) * 0.25f - 0.5f);
    // Sequence numbers are distinct as a store keeps them, or repeated as a hand-edited file
    // may hold them: the row index still makes the order total.
    rows.seqs.push_back(repeated_seqs ? draw(4) : static_cast<std::uint64_t>(draw(1000)) * n + row);
  }
  return rows;
}

// The order of a full sort: score, then newest, then the later row; left-out rows dropped.
std::vector<std::size_t> fully_sorted(const Rows& rows) {
  std::vector<std::size_t> order;
  for (std::size_t row = 0; row < rows.scores.size(); ++row) {
    if (rows.scores[row] != RankedRows::UNSCORED) order.push_back(row);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rows.scores[a] != rows.scores[b]) return rows.scores[a] > rows.scores[b];
    if (rows.seqs[a] != rows.seqs[b]) return rows.seqs[a] > rows.seqs[b];
    return a > b;
  });
  return order;
}

// Batch sizes a caller asks for in turn (the last one repeats until the rows run out).
struct Plan {
  const char* name;
  std::vector<std::size_t> batches;
};

const Plan PLANS[] = {
    {"one at a time", {1}},
    {"doubling from three", {3, 6, 12, 24, 48, 96, 192}},
    {"all at once", {1000}},
    {"uneven", {7, 1, 30, 2}},
};

TEST(RankedRows, BatchesTogetherGiveEveryScoredRowOnceInTheOrderOfAFullSort) {
  for (const std::size_t n : {0u, 1u, 2u, 9u, 64u, 301u}) {
    for (const bool repeated_seqs : {false, true}) {
      for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        const Rows rows = generated_rows(n, seed, repeated_seqs);
        const std::vector<std::size_t> expected = fully_sorted(rows);
        for (const Plan& plan : PLANS) {
          SCOPED_TRACE(std::string(plan.name) + ", rows " + std::to_string(n) + ", seed " + std::to_string(seed) +
                       (repeated_seqs ? ", repeated seqs" : ""));
          RankedRows ranked(rows.scores, rows.seqs);
          std::vector<std::size_t> got;
          for (std::size_t turn = 0;; ++turn) {
            const std::size_t count = plan.batches[std::min(turn, plan.batches.size() - 1)];
            const std::vector<RankedRow>& batch = ranked.next(count);
            for (const RankedRow& row : batch) {
              EXPECT_EQ(row.score, rows.scores[row.row]);
              EXPECT_EQ(row.seq, rows.seqs[row.row]);
              got.push_back(row.row);
            }
            if (batch.size() < count) break;
            ASSERT_LE(got.size(), expected.size());
          }
          EXPECT_EQ(got, expected);
          EXPECT_TRUE(ranked.next(5).empty()) << "rows handed out again after the last batch";
        }
      }
    }
  }
}

// A scan shared in parts ranks each part alone; the merged best of the parts is exactly the
// first batch of one pass over every row (ties across part edges, parts smaller than the batch,
// parts with no scored row), and the batches after it continue as after that pass.
TEST(RankedRows, TheMergedBestOfThePartsIsTheFirstBatchAndTheNextOnesFollowIt) {
  for (const std::size_t n : {1u, 9u, 64u, 301u}) {
    for (const bool repeated_seqs : {false, true}) {
      for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        Rows rows = generated_rows(n, seed, repeated_seqs);
        // A run of rows the scan left out: a part may hold no scored row.
        for (std::size_t row = n / 3; row < n / 3 + n / 4; ++row) rows.scores[row] = RankedRows::UNSCORED;
        const std::vector<std::size_t> expected = fully_sorted(rows);
        for (const std::size_t part_rows : {1u, 5u, 16u, 100u, 1000u}) {
          for (const std::size_t count : {1u, 3u, 40u, 1000u}) {
            SCOPED_TRACE("rows " + std::to_string(n) + ", seed " + std::to_string(seed) + ", part rows " +
                         std::to_string(part_rows) + ", count " + std::to_string(count) +
                         (repeated_seqs ? ", repeated seqs" : ""));
            std::vector<std::vector<RankedRow>> parts;
            for (std::size_t begin = 0; begin < n; begin += part_rows) {
              parts.emplace_back().reserve(std::min(count, part_rows));
              best_rows_between(rows.scores, rows.seqs, begin, std::min(n, begin + part_rows), count, parts.back());
            }
            RankedRows ranked(rows.scores, rows.seqs);
            std::vector<std::size_t> got;
            const std::vector<RankedRow>& first = ranked.hand_out(merge_best_rows(parts, count));
            ASSERT_EQ(first.size(), std::min(count, expected.size()));
            for (const RankedRow& row : first) {
              EXPECT_EQ(row.score, rows.scores[row.row]);
              EXPECT_EQ(row.seq, rows.seqs[row.row]);
              got.push_back(row.row);
            }
            for (std::size_t batch = 7;; batch *= 2) {
              const std::vector<RankedRow>& more = ranked.next(batch);
              for (const RankedRow& row : more) got.push_back(row.row);
              if (more.size() < batch) break;
            }
            EXPECT_EQ(got, expected);
          }
        }
      }
    }
  }
}

TEST(RankedRows, ABatchLargerThanTheRowsIsCappedAtTheRows) {
  const std::vector<float> scores{0.5f, RankedRows::UNSCORED, 0.25f};
  const std::vector<std::uint64_t> seqs{1, 2, 3};
  RankedRows ranked(scores, seqs);
  const std::vector<RankedRow>& batch = ranked.next(static_cast<std::size_t>(INT64_MAX));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].row, 0u);
  EXPECT_EQ(batch[1].row, 2u);
}

}  // namespace
}  // namespace mem0
