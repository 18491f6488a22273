#include "mem0/vector_stores/ranked_rows.hpp"

#include <algorithm>

namespace mem0 {

bool ranked_before(const RankedRow& a, const RankedRow& b) noexcept {
  if (a.score != b.score) return a.score > b.score;
  if (a.seq != b.seq) return a.seq > b.seq;
  return a.row > b.row;
}

namespace {

// Up to this many rows a batch is kept sorted, a newcomer moved into place past the few worse
// ones; a larger batch is kept as a heap, whose reordering costs less than moving many rows.
constexpr std::size_t RANKED_SORTED_BATCH_MAX = 32;

// Keeps `candidate` if it is among the `count` best seen so far; `kept` stays sorted best first.
bool ranked_keep_sorted(std::vector<RankedRow>& kept, std::size_t count, const RankedRow& candidate) {
  if (kept.size() == count) {
    if (!ranked_before(candidate, kept.back())) return false;
    kept.pop_back();
  }
  std::size_t at = kept.size();
  kept.push_back(candidate);
  for (; at > 0 && ranked_before(candidate, kept[at - 1]); --at) kept[at] = kept[at - 1];
  kept[at] = candidate;
  return true;
}

// The same for a heap whose front is the worst row kept.
bool ranked_keep_in_heap(std::vector<RankedRow>& kept, std::size_t count, const RankedRow& candidate) {
  if (kept.size() < count) {
    kept.push_back(candidate);
    std::push_heap(kept.begin(), kept.end(), ranked_before);
    return true;
  }
  if (!ranked_before(candidate, kept.front())) return false;
  std::pop_heap(kept.begin(), kept.end(), ranked_before);
  kept.back() = candidate;
  std::push_heap(kept.begin(), kept.end(), ranked_before);
  return true;
}

}  // namespace

RankedRows::RankedRows(std::span<const float> scores, std::span<const std::uint64_t> seqs)
    : _scores(scores), _seqs(seqs) {}

namespace {

// Collects into `kept` (empty, with room for `count` >= 1 rows, so nothing is allocated) the best
// `count` rows of [begin, end) that come after `last` when there is one, in ranking order.
void ranked_collect(std::span<const float> scores, std::span<const std::uint64_t> seqs, std::size_t begin,
                    std::size_t end, const std::optional<RankedRow>& last, std::size_t count,
                    std::vector<RankedRow>& kept) {
  const bool sorted = count <= RANKED_SORTED_BATCH_MAX;
  // Most rows fall outside the window [lowest score kept, last score handed out] and cost two
  // comparisons; only rows on its edges need the full order.
  float lowest = std::numeric_limits<float>::lowest();  // above UNSCORED
  const float highest = last ? last->score : std::numeric_limits<float>::infinity();
  const float* const data = scores.data();
  for (std::size_t row = begin; row < end; ++row) {
    const float score = data[row];
    if (score < lowest || score > highest) continue;
    const RankedRow candidate{score, seqs[row], row};
    if (last && !ranked_before(*last, candidate)) continue;  // handed out already
    const bool taken = sorted ? ranked_keep_sorted(kept, count, candidate) : ranked_keep_in_heap(kept, count, candidate);
    if (!taken) continue;
    if (kept.size() == count) lowest = sorted ? kept.back().score : kept.front().score;
  }
  if (!sorted) std::sort_heap(kept.begin(), kept.end(), ranked_before);
}

}  // namespace

const std::vector<RankedRow>& RankedRows::next(std::size_t count) {
  _batch.clear();
  count = std::min(count, _scores.size());
  if (count == 0) return _batch;
  _batch.reserve(count);
  ranked_collect(_scores, _seqs, 0, _scores.size(), _last, count, _batch);
  if (!_batch.empty()) _last = _batch.back();
  return _batch;
}

const std::vector<RankedRow>& RankedRows::hand_out(std::vector<RankedRow> batch) {
  _batch = std::move(batch);
  if (!_batch.empty()) _last = _batch.back();
  return _batch;
}

void best_rows_between(std::span<const float> scores, std::span<const std::uint64_t> seqs, std::size_t begin,
                       std::size_t end, std::size_t count, std::vector<RankedRow>& best) noexcept {
  best.clear();
  count = std::min({count, end - begin, best.capacity()});
  if (count > 0) ranked_collect(scores, seqs, begin, end, std::nullopt, count, best);
}

std::vector<RankedRow> merge_best_rows(std::span<const std::vector<RankedRow>> lists, std::size_t count) {
  std::vector<RankedRow> all;
  for (const std::vector<RankedRow>& list : lists) all.insert(all.end(), list.begin(), list.end());
  count = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count), all.end(), ranked_before);
  all.resize(count);
  return all;
}

}  // namespace mem0
