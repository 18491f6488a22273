#include "mem0/vector_stores/ranked_rows.hpp"

#include <algorithm>

namespace mem0 {
namespace {

bool ranked_row_before(const RankedRow& a, const RankedRow& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.seq != b.seq) return a.seq > b.seq;
  return a.row > b.row;
}

}  // namespace

RankedRows::RankedRows(std::span<const float> scores, std::span<const std::uint64_t> seqs)
    : _scores(scores), _seqs(seqs) {}

const std::vector<RankedRow>& RankedRows::next(std::size_t count) {
  _batch.clear();
  count = std::min(count, _scores.size());
  if (count == 0) return _batch;
  _batch.reserve(count);
  // _batch is a heap whose front is the worst row kept. Most rows fall outside the window
  // [lowest score kept, last score handed out] and cost two comparisons; only rows on its
  // edges need the full order.
  float lowest = std::numeric_limits<float>::lowest();  // above UNSCORED
  const float highest = _last ? _last->score : std::numeric_limits<float>::infinity();
  const float* const scores = _scores.data();
  const std::size_t rows = _scores.size();
  for (std::size_t row = 0; row < rows; ++row) {
    const float score = scores[row];
    if (score < lowest || score > highest) continue;
    const RankedRow candidate{score, _seqs[row], row};
    if (_last && !ranked_row_before(*_last, candidate)) continue;  // handed out already
    if (_batch.size() < count) {
      _batch.push_back(candidate);
      std::push_heap(_batch.begin(), _batch.end(), ranked_row_before);
    } else if (ranked_row_before(candidate, _batch.front())) {
      std::pop_heap(_batch.begin(), _batch.end(), ranked_row_before);
      _batch.back() = candidate;
      std::push_heap(_batch.begin(), _batch.end(), ranked_row_before);
    } else {
      continue;
    }
    if (_batch.size() == count) lowest = _batch.front().score;
  }
  std::sort_heap(_batch.begin(), _batch.end(), ranked_row_before);
  if (!_batch.empty()) _last = _batch.back();
  return _batch;
}

}  // namespace mem0
