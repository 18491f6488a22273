// RankedRows: the rows of one similarity scan in ranking order, handed out a batch at a time.
//
//   mem0::RankedRows ranked(scores, seqs);   // scores[row], or RankedRows::UNSCORED
//   const std::vector<mem0::RankedRow>& best = ranked.next(10);   // then the next ones
//
// The order: higher score first; on equal scores the newer row (higher sequence number)
// first; then the higher row index, so the order is total and every batch continues exactly
// where the previous one ended. A caller that refuses some rows (a filter) asks only for as
// many rows as it reads: each batch of k rows costs one pass over the scores that keeps k
// rows, instead of ranking every row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace mem0 {

struct RankedRow {
  float score;
  std::uint64_t seq;
  std::size_t row;
};

class RankedRows {
 public:
  // The score of a row the scan left out (below every score a row can have).
  static constexpr float UNSCORED = -std::numeric_limits<float>::infinity();

  // Reads both spans (one entry per row) until the last call of next(); they must outlive it.
  RankedRows(std::span<const float> scores, std::span<const std::uint64_t> seqs);

  // The next `count` scored rows in ranking order, after those handed out before; fewer once
  // the scored rows run out. The reference stays valid until the next call.
  const std::vector<RankedRow>& next(std::size_t count);

 private:
  std::span<const float> _scores;
  std::span<const std::uint64_t> _seqs;
  std::optional<RankedRow> _last;  // the last row handed out
  std::vector<RankedRow> _batch;
};

}  // namespace mem0
