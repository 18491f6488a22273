/*
 * Keeps each list of rows as an array sorted by seq, with removed rows left as gaps, and merges
 * several such lists newest first. A gap keeps its seq, so binary searches still work across it.
 * Gap counts per block must match the entries' positions, so whatever shifts entries recounts
 * them; the walk relies on them to pass whole blocks. A walk holds pointers to the lists and
 * positions in them, so the lists must outlive it and stay unchanged meanwhile.
 */
#include "mem0/vector_stores/owner_rows.hpp"

#include <algorithm>
#include <utility>

#include "mem0/vector_stores/room.hpp"

namespace mem0 {
namespace {

bool older(const OwnerEntry& a, const OwnerEntry& b) { return a.seq < b.seq; }

}  // namespace

void OwnerRows::add(std::uint64_t seq, std::size_t row) {
  if (_entries.empty() || _entries.back().seq <= seq) return append_unsorted(seq, row);
  const auto at = std::upper_bound(_entries.begin(), _entries.end(), OwnerEntry{seq, row}, older);
  _entries.insert(at, {seq, row});
  _count_gaps();  // the entries after it moved one place: their blocks changed
}

void OwnerRows::append_unsorted(std::uint64_t seq, std::size_t row) {
  // A size that is a multiple of BLOCK means the last block is full: the 257th entry opens block
  // 1.
  if (_entries.size() % BLOCK == 0) _block_gaps.push_back(0);
  _entries.push_back({seq, row});
}

void OwnerRows::reserve(std::size_t more) {
  reserve_room(_entries, _entries.size() + more);
  reserve_room(_block_gaps, (_entries.size() + more) / BLOCK + 1);
}

void OwnerRows::sort_by_seq() {
  // Storage order is insertion order but in a file whose rows were rewritten by an older
  // version: only then is the list sorted.
  if (!std::is_sorted(_entries.begin(), _entries.end(), older)) {
    std::stable_sort(_entries.begin(), _entries.end(), older);
    _count_gaps();
  }
}

OwnerEntry* OwnerRows::_find(std::uint64_t seq, std::size_t row) {
  auto it = std::lower_bound(_entries.begin(), _entries.end(), OwnerEntry{seq, row}, older);
  // Rows of equal seq lie side by side, so the scan ends at the first other seq.
  for (; it != _entries.end() && it->seq == seq; ++it) {
    if (it->row == row) return &*it;
  }
  return nullptr;
}

bool OwnerRows::remove(std::uint64_t seq, std::size_t row) {
  OwnerEntry* entry = _find(seq, row);
  if (entry == nullptr) return false;
  entry->row = GAP;
  ++_gaps;
  ++_block_gaps[static_cast<std::size_t>(entry - _entries.data()) / BLOCK];
  // Of 4 entries, the second removal leaves 2 gaps (4 > 4 fails) and the third closes them (6 >
  // 4). `entry` must not be used after the erase.
  if (2 * _gaps > _entries.size()) {
    std::erase_if(_entries, [](const OwnerEntry& e) { return e.row == GAP; });
    _gaps = 0;
    _count_gaps();
  }
  return true;
}

void OwnerRows::move(std::uint64_t seq, std::size_t from, std::size_t to) {
  if (OwnerEntry* entry = _find(seq, from)) entry->row = to;
}

void OwnerRows::_count_gaps() {
  // Rounded up: 257 entries need two blocks, none need zero.
  _block_gaps.assign((_entries.size() + BLOCK - 1) / BLOCK, 0);
  _gaps = 0;
  for (std::size_t i = 0; i < _entries.size(); ++i) {
    if (_entries[i].row != GAP) continue;
    ++_block_gaps[i / BLOCK];
    ++_gaps;
  }
}

OwnerWalk::OwnerWalk(std::vector<const OwnerRows*> lists, std::optional<std::uint64_t> before)
    : _lists(std::move(lists)) {
  _left.reserve(_lists.size());
  for (const OwnerRows* list : _lists) {
    const std::vector<OwnerEntry>& entries = list->entries();
    if (!before) {
      _left.push_back(entries.size());
      continue;
    }
    // Entries below `at` are unread: with seqs 3, 5, 8 and `before` 5, one is left and the walk
    // starts at 3.
    const auto at = std::lower_bound(entries.begin(), entries.end(), OwnerEntry{*before, 0}, older);
    _left.push_back(static_cast<std::size_t>(at - entries.begin()));
  }
}

const OwnerEntry* OwnerWalk::_head(std::size_t list) {
  const std::vector<OwnerEntry>& entries = _lists[list]->entries();
  std::size_t& left = _left[list];
  while (left > 0 && entries[left - 1].row == OwnerRows::GAP) --left;
  return left > 0 ? &entries[left - 1] : nullptr;
}

std::optional<OwnerEntry> OwnerWalk::next() {
  const OwnerEntry* newest = nullptr;
  for (std::size_t list = 0; list < _lists.size(); ++list) {
    const OwnerEntry* head = _head(list);
    if (head != nullptr && (newest == nullptr || head->seq > newest->seq)) newest = head;
  }
  if (newest == nullptr) return std::nullopt;
  // Copied first, because the loop below moves the lists' positions on.
  const OwnerEntry found = *newest;
  _last_seq = found.seq;
  // Every list holding this row moves past it: the row is read once.
  for (std::size_t list = 0; list < _lists.size(); ++list) {
    const OwnerEntry* head = _head(list);
    if (head != nullptr && head->seq == found.seq && head->row == found.row) --_left[list];
  }
  return found;
}

std::size_t OwnerWalk::skip(std::size_t count) {
  std::size_t passed = 0;
  // A row may be in several lists, so block counts would count it twice; the merge goes row by
  // row.
  if (_lists.size() != 1) {
    while (passed < count && next()) ++passed;
    return passed;
  }
  const OwnerRows& rows = *_lists.front();
  const std::vector<OwnerEntry>& entries = rows.entries();
  std::size_t& left = _left.front();
  const std::size_t start = left;
  while (passed < count && left > 0) {
    // At a block's end, the whole block is passed at once when all its rows are to be passed.
    if (left % OwnerRows::BLOCK == 0) {
      // With `left` at 512 this is block 1: 6 gaps make 250 rows, passed at once if at least 250
      // remain to skip.
      const std::size_t in_block = OwnerRows::BLOCK - rows.gaps_in_block(left / OwnerRows::BLOCK - 1);
      if (in_block <= count - passed) {
        passed += in_block;
        left -= OwnerRows::BLOCK;
        continue;
      }
    }
    --left;
    if (entries[left].row != OwnerRows::GAP) ++passed;
  }
  if (left != start) _last_seq = entries[left].seq;  // every entry from `left` up is behind the walk
  return passed;
}

}  // namespace mem0
