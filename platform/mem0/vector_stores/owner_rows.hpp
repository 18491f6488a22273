// OwnerRows: the rows one owner holds in the "memory" store, in insertion order, and OwnerWalk,
// a walk over one or more owners' rows newest first that a listing reads its pages from.
//
//   mem0::OwnerRows rows;
//   rows.add(seq, row);                       // a new row: the newest
//   mem0::OwnerWalk walk({&rows, &other});    // newest first, a row in both lists once
//   walk.skip(1'000);                         // past the first page (fast over one list)
//   while (auto next = walk.next()) read(next->row);
//
// A walk may start below a sequence number (OwnerWalk's `before`): a listing resumed after the
// last row it answered finds its place by a binary search, however deep the page.
// NOTE: not synchronised; the store reads and changes its lists under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace mem0 {

struct OwnerEntry {
  std::uint64_t seq;
  std::size_t row;  // OwnerRows::GAP once the row is gone
};

class OwnerRows {
 public:
  static constexpr std::size_t GAP = static_cast<std::size_t>(-1);
  // Entries per block of gap counts: skipping a block of rows costs one subtraction.
  static constexpr std::size_t BLOCK = 256;

  // A row of `seq` at position `row`. A new row is the newest and goes last; a row given to
  // this owner later keeps its age and goes to its place by seq.
  void add(std::uint64_t seq, std::size_t row);
  // Appends without a check of the order: sort_by_seq() must follow before the list is read.
  void append_unsorted(std::uint64_t seq, std::size_t row);
  void sort_by_seq();
  // Room for `more` entries, so that adding them allocates nothing: a write takes what it needs
  // before it changes anything.
  void reserve(std::size_t more);
  // Leaves a gap where the row was (closed once gaps are half the entries, so a delete costs no
  // move of the rest). False when the row is not listed.
  bool remove(std::uint64_t seq, std::size_t row);
  // The row at `from` now sits at `to`.
  void move(std::uint64_t seq, std::size_t from, std::size_t to);

  std::size_t live() const { return _entries.size() - _gaps; }
  const std::vector<OwnerEntry>& entries() const { return _entries; }
  std::size_t gaps_in_block(std::size_t block) const { return _block_gaps[block]; }
  // Bytes held beyond the object, for capacity planning (spare capacity not counted).
  std::size_t heap_bytes() const {
    return _entries.size() * sizeof(OwnerEntry) + _block_gaps.size() * sizeof(std::uint32_t);
  }

 private:
  OwnerEntry* _find(std::uint64_t seq, std::size_t row);
  void _count_gaps();

  // Sorted by seq; rows of equal seq (only in a file edited by hand) are told apart by position.
  std::vector<OwnerEntry> _entries;
  std::size_t _gaps = 0;
  // Gaps per BLOCK entries, the last block possibly partial.
  std::vector<std::uint32_t> _block_gaps;
};

// Rows of one or more owner lists, newest first (by seq), each row once however many of the
// lists hold it.
class OwnerWalk {
 public:
  // Starts at the newest row, or at the newest row older than `before` (seq < before).
  explicit OwnerWalk(std::vector<const OwnerRows*> lists, std::optional<std::uint64_t> before = std::nullopt);

  // The next row, or nothing at the end.
  std::optional<OwnerEntry> next();
  // Moves past at most `count` rows; returns how many it passed. Over one list it passes whole
  // blocks at a time.
  std::size_t skip(std::size_t count);
  // The seq of the last row read or passed: a walk started below it goes on where this one is.
  std::optional<std::uint64_t> last_seq() const { return _last_seq; }

 private:
  // The newest row not yet read in list `list`, skipping gaps: nothing when the list is done.
  const OwnerEntry* _head(std::size_t list);

  std::vector<const OwnerRows*> _lists;
  // Per list, how many of its entries are not yet read (the next is entries[_left - 1]).
  std::vector<std::size_t> _left;
  std::optional<std::uint64_t> _last_seq;
};

}  // namespace mem0
