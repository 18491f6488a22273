#include "mem0/vector_stores/row_index.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

namespace mem0 {
namespace {

// At most this share of the slots is taken (numerator over 4): linear probing stays a probe or
// two on average, a miss a few more.
constexpr std::size_t MAX_LOAD_QUARTERS = 3;
constexpr std::size_t MIN_CAPACITY = 16;
// Ids looked up ahead of the one compared (find_each): enough to cover a miss to memory.
constexpr std::size_t LOOK_AHEAD = 8;

// The slots a table needs for `entries`.
std::size_t capacity_for(std::size_t entries) {
  return std::bit_ceil(std::max(MIN_CAPACITY, entries * 4 / MAX_LOAD_QUARTERS + 1));
}

}  // namespace

std::uint64_t RowIndex::_hash(std::string_view id) noexcept { return std::hash<std::string_view>{}(id); }

std::size_t RowIndex::find(std::string_view id, std::span<const std::string> ids) const {
  if (_size == 0) return NONE;
  return _find(_hash(id), id, ids);
}

std::vector<std::size_t> RowIndex::find_each(std::span<const std::string> wanted,
                                             std::span<const std::string> ids) const {
  std::vector<std::size_t> found;
  if (_size == 0) return found;
  found.reserve(wanted.size());
  std::vector<std::uint64_t> hashes(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) hashes[i] = _hash(wanted[i]);
  const std::size_t mask = _capacity - 1;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (i + LOOK_AHEAD < wanted.size()) __builtin_prefetch(&_slots[hashes[i + LOOK_AHEAD] & mask]);
    if (const std::size_t row = _find(hashes[i], wanted[i], ids); row != NONE) found.push_back(row);
  }
  return found;
}

std::size_t RowIndex::_find(std::uint64_t hash, std::string_view id, std::span<const std::string> ids) const {
  const std::size_t mask = _capacity - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = _slots[at];
    if (slot.row == 0) return NONE;
    if (slot.hash == hash && ids[slot.row - 1] == id) return slot.row - 1;
  }
}

void RowIndex::insert(std::string_view id, std::size_t row) {
  if ((_size + 1) * 4 > _capacity * MAX_LOAD_QUARTERS) _rehash(capacity_for(std::max(_size + 1, 2 * _size)));
  _place(_hash(id), row + 1);
  ++_size;
}

void RowIndex::_place(std::uint64_t hash, std::uint64_t row) noexcept {
  const std::size_t mask = _capacity - 1;
  std::size_t at = hash & mask;
  while (_slots[at].row != 0) at = (at + 1) & mask;
  _slots[at] = {hash, row};
}

RowIndex::Slot* RowIndex::_slot_of(std::uint64_t hash, std::size_t row) const noexcept {
  if (_size == 0) return nullptr;
  const std::size_t mask = _capacity - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& slot = _slots[at];
    if (slot.row == 0) return nullptr;
    if (slot.row == row + 1 && slot.hash == hash) return &slot;
  }
}

void RowIndex::erase(std::string_view id, std::size_t row) {
  Slot* const found = _slot_of(_hash(id), row);
  if (found == nullptr) return;
  // Backward shift: each later slot of the run moves into the gap unless the gap lies before
  // its home, where a lookup of it would not pass.
  const std::size_t mask = _capacity - 1;
  std::size_t gap = static_cast<std::size_t>(found - _slots.get());
  for (std::size_t at = (gap + 1) & mask; _slots[at].row != 0; at = (at + 1) & mask) {
    const std::size_t home = _slots[at].hash & mask;
    // The gap is among the slots a lookup of this entry passes: from its home up to it.
    if (((at - home) & mask) >= ((at - gap) & mask)) {
      _slots[gap] = _slots[at];
      gap = at;
    }
  }
  _slots[gap] = {};
  --_size;
}

void RowIndex::move(std::string_view id, std::size_t from, std::size_t to) {
  if (Slot* const found = _slot_of(_hash(id), from)) found->row = to + 1;
}

void RowIndex::reserve(std::size_t entries) {
  if (entries * 4 <= _capacity * MAX_LOAD_QUARTERS) return;
  _rehash(capacity_for(std::max(entries, 2 * _size)));
}

void RowIndex::_rehash(std::size_t capacity) {
  std::unique_ptr<Slot[]> old = std::exchange(_slots, std::make_unique<Slot[]>(capacity));
  const std::size_t old_capacity = std::exchange(_capacity, capacity);
  for (std::size_t at = 0; at < old_capacity; ++at) {
    if (old[at].row != 0) _place(old[at].hash, old[at].row);
  }
}

void RowIndex::clear() noexcept {
  _slots.reset();
  _capacity = 0;
  _size = 0;
}

}  // namespace mem0
