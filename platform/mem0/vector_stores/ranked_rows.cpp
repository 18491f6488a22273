#include "mem0/vector_stores/ranked_rows.hpp"

#include <algorithm>

namespace mem0 {
namespace {

bool ranked_row_before(const RankedRow& a, const RankedRow& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.seq != b.seq) return a.seq > b.seq;
  return a.row > b.row;
}

// Up to this many rows a batch is kept sorted, a newcomer moved into place past the few worse
// ones; a larger batch is kept as a heap, whose reordering costs less than moving many rows.
constexpr std::size_t RANKED_SORTED_BATCH_MAX = 32;

// Keeps `candidate` if it is among the `count` best seen so far; `kept` stays sorted best first.
bool ranked_keep_sorted(std::vector<RankedRow>& kept, std::size_t count, const RankedRow& candidate) {
  if (kept.size() == count) {
    if (!ranked_row_before(candidate, kept.back())) return false;
    kept.pop_back();
  }
  std::size_t at = kept.size();
  kept.push_back(candidate);
  for (; at > 0 && ranked_row_before(candidate, kept[at - 1]); --at) kept[at] = kept[at - 1];
  kept[at] = candidate;
  return true;
}

// The same for a heap whose front is the worst row kept.
bool ranked_keep_in_heap(std::vector<RankedRow>& kept, std::size_t count, const RankedRow& candidate) {
  if (kept.size() < count) {
    kept.push_back(candidate);
    std::push_heap(kept.begin(), kept.end(), ranked_row_before);
    return true;
  }
  if (!ranked_row_before(candidate, kept.front())) return false;
  std::pop_heap(kept.begin(), kept.end(), ranked_row_before);
  kept.back() = candidate;
  std::push_heap(kept.begin(), kept.end(), ranked_row_before);
  return true;
}

}  // namespace

RankedRows::RankedRows(std::span<const float> scores, std::span<const std::uint64_t> seqs)
    : _scores(scores), _seqs(seqs) {}

const std::vector<RankedRow>& RankedRows::next(std::size_t count) {
  _batch.clear();
  count = std::min(count, _scores.size());
  if (count == 0) return _batch;
  _batch.reserve(count);
  const bool sorted = count <= RANKED_SORTED_BATCH_MAX;
  // Most rows fall outside the window [lowest score kept, last score handed out] and cost two
  // comparisons; only rows on its edges need the full order.
  float lowest = std::numeric_limits<float>::lowest();  // above UNSCORED
  const float highest = _last ? _last->score : std::numeric_limits<float>::infinity();
  const float* const scores = _scores.data();
  const std::size_t rows = _scores.size();
  for (std::size_t row = 0; row < rows; ++row) {
    const float score = scores[row];
    if (score < lowest || score > highest) continue;
    const RankedRow candidate{score, _seqs[row], row};
    if (_last && !ranked_row_before(*_last, candidate)) continue;  // handed out already
    const bool kept = sorted ? ranked_keep_sorted(_batch, count, candidate)
                             : ranked_keep_in_heap(_batch, count, candidate);
    if (!kept) continue;
    if (_batch.size() == count) lowest = sorted ? _batch.back().score : _batch.front().score;
  }
  if (!sorted) std::sort_heap(_batch.begin(), _batch.end(), ranked_row_before);
  if (!_batch.empty()) _last = _batch.back();
  return _batch;
}

}  // namespace mem0
