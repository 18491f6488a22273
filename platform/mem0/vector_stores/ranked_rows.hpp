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
//
// A scan scored in parts may rank each part on the thread that scored it:
//   parts[i].reserve(10);                                                // on the caller
//   mem0::best_rows_between(scores, seqs, begin_i, end_i, 10, parts[i]);  // on each thread
//   ranked.hand_out(mem0::merge_best_rows(parts, 10));   // the first next(10), then next() goes on
// Every row of the best 10 is among the best 10 of its own part, so the merge is exactly the
// first batch a pass over every row hands out, ties included.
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

// The ranking order: true when `a` comes before `b`.
bool ranked_before(const RankedRow& a, const RankedRow& b) noexcept;

class RankedRows {
 public:
  // The score of a row the scan left out (below every score a row can have).
  static constexpr float UNSCORED = -std::numeric_limits<float>::infinity();

  // Reads both spans (one entry per row) until the last call of next(); they must outlive it.
  RankedRows(std::span<const float> scores, std::span<const std::uint64_t> seqs);

  // The next `count` scored rows in ranking order, after those handed out before; fewer once
  // the scored rows run out. The reference stays valid until the next call.
  const std::vector<RankedRow>& next(std::size_t count);
  // Hands out `batch`: the rows next(batch.size()) would hand out now, found by the caller (the
  // merged best of each part). The next call of next() continues after them.
  const std::vector<RankedRow>& hand_out(std::vector<RankedRow> batch);

 private:
  std::span<const float> _scores;
  std::span<const std::uint64_t> _seqs;
  std::optional<RankedRow> _last;  // the last row handed out
  std::vector<RankedRow> _batch;
};

// Sets `best` to the best `count` scored rows among rows [begin, end), in ranking order: what
// next(count) hands out first of those rows alone. Allocates nothing: `best` must have room for
// min(count, end - begin) rows (it holds no more than its capacity).
void best_rows_between(std::span<const float> scores, std::span<const std::uint64_t> seqs, std::size_t begin,
                       std::size_t end, std::size_t count, std::vector<RankedRow>& best) noexcept;

// The best `count` rows of several lists, each in ranking order, in ranking order.
std::vector<RankedRow> merge_best_rows(std::span<const std::vector<RankedRow>> lists, std::size_t count);

}  // namespace mem0
