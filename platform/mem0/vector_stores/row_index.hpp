// RowIndex: the "memory" store's map from a row's id to its position in the store's arrays, one
// flat table of (hash, position) slots probed linearly.
//
//   mem0::RowIndex index;
//   index.reserve(rows);                       // then `rows` entries in all allocate nothing
//   index.insert(ids[row], row);
//   std::size_t row = index.find("id-1", ids);  // RowIndex::NONE when absent
//   index.move(ids[last], last, row);          // the row at `last` now sits at `row`
//   index.erase(id, row);
//
// The ids themselves stay in the store's id array, which the positions index: a lookup reads a
// slot (or a few neighbours) and the one id it points at, where a node-based map read a node of
// its own per id, scattered over the heap. Erasing shifts the slots after the gap back, so the
// table never fills with tombstones and a lookup never probes past the end of its run.
// NOTE: not synchronised; the store reads and changes it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mem0 {

class RowIndex {
 public:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  // The position of `id`, read from `ids` (the store's ids by position), or NONE.
  std::size_t find(std::string_view id, std::span<const std::string> ids) const;
  bool contains(std::string_view id, std::span<const std::string> ids) const { return find(id, ids) != NONE; }
  // The positions of those of `wanted` that are stored, in their order (an id asked twice, twice).
  // Looks ahead: the slots of the next few ids are fetched while one is compared, so a long list
  // over a large table waits for memory about once per few ids, not once per id.
  std::vector<std::size_t> find_each(std::span<const std::string> wanted, std::span<const std::string> ids) const;
  // Adds `id` at position `row`. REQUIRES: `id` is absent. Allocates only past the room reserved.
  void insert(std::string_view id, std::size_t row);
  // Removes the entry of `id` at `row`; nothing when there is none.
  void erase(std::string_view id, std::size_t row);
  // The entry of `id` at `from` now says `to`.
  void move(std::string_view id, std::size_t from, std::size_t to);
  // Room for `entries` in all, taken by doubling, so inserts up to that many allocate nothing.
  // Raises std::bad_alloc before changing anything; never shrinks.
  void reserve(std::size_t entries);
  void clear() noexcept;

  std::size_t size() const noexcept { return _size; }
  // Bytes of the table, for capacity planning (the slots themselves: the ids are the store's).
  std::size_t heap_bytes() const noexcept { return _capacity * sizeof(Slot); }

 private:
  // `row` is the position plus one: a zeroed slot is empty.
  struct Slot {
    std::uint64_t hash;
    std::uint64_t row;
  };

  static std::uint64_t _hash(std::string_view id) noexcept;
  // The position of the id of `hash` equal to `id`, or NONE.
  std::size_t _find(std::uint64_t hash, std::string_view id, std::span<const std::string> ids) const;
  // The slot holding position `row` of `id`'s hash, or nullptr.
  Slot* _slot_of(std::uint64_t hash, std::size_t row) const noexcept;
  // Moves every entry into a table of `capacity` slots (a power of two).
  void _rehash(std::size_t capacity);
  void _place(std::uint64_t hash, std::uint64_t row) noexcept;

  std::unique_ptr<Slot[]> _slots;
  std::size_t _capacity = 0;  // a power of two, or 0
  std::size_t _size = 0;
};

}  // namespace mem0
