// DedupeSelection: the choice dedupe_chunks() makes (utils.hpp: one row per key, ranked by
// score), made from rows handed in one at a time where they lie. For a merge whose rows sit in
// several lists, or are not rows yet: nothing is moved or built while choosing, so only the kept
// rows need moving or making afterwards.
//
//   DedupeSelection selection(memory_rows.size() + facts.size());
//   for (const Chunk& row : memory_rows) selection.add(row.id, row.content ? &*row.content : nullptr, row.score, true);
//   for (const KnowledgeFact& fact : facts) selection.add(fact.fact_id, &fact.text, fact.score);
//   std::vector<std::size_t> kept = selection.order();   // positions, in result order
//
// A row's position is the count of rows added before it. `marked` is a flag carried by the
// row's key: marked(p) tells whether any row of the key of the row at position p was added
// marked (a merge learns whether a kept row shares its id with a row of one of its lists).
// cut(limit) keeps the first `limit` rows of the order and forgets the other keys: rows added
// afterwards are deduplicated against the kept rows as if those had been added anew in their
// order, so a cut list merged with more rows needs no second selection over the rows it kept.
// NOTE: an id is read in place: it must stay where it is, unchanged, until order() has answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk_memory::clients {

namespace dedupe_keys {

// The slots of the keys a selection has met, in the order they came: the keys of a page of
// rows are searched in that list, which costs less than hashing each; past that an
// open-addressed table (linear probing, at most half full) of their places in the list finds
// them. The table is sized once for the keys expected, and holds places, not the keys: a table
// freed at the end of every search stays small (glibc sweeps its caches of small blocks each
// time a block of 64 kB or more is freed).
class KeySlots {
 public:
  explicit KeySlots(std::size_t expected_keys = 0) : _expected(expected_keys) {}
  // A key given this slot is forgotten: the next try_emplace() of it gives it a slot anew.
  static constexpr std::size_t FORGOTTEN = static_cast<std::size_t>(-1);

  // The slot of `key` and false when it has one; else `slot`, now its slot, and true.
  std::pair<std::size_t, bool> try_emplace(std::string_view key, std::size_t slot);
  // Gives every key the slot new_slot[its slot]; FORGOTTEN forgets it. REQUIRES: new_slot
  // covers every slot given.
  void renumber(const std::vector<std::size_t>& new_slot);

 private:
  static constexpr std::size_t LISTED_LIMIT = 32;
  static constexpr std::size_t EMPTY = 0;  // else a place in _listed, plus one

  // The place of `key` in _listed and false when it is there; else `place` and true, `place`
  // now entered for it.
  std::pair<std::size_t, bool> _place(std::string_view key, std::size_t place);
  // REQUIRES: `size` is a power of two above twice the keys held.
  void _grow(std::size_t size);

  std::size_t _expected;
  std::vector<std::pair<std::string_view, std::size_t>> _listed;  // every key and its slot
  std::vector<std::size_t> _table;                                // once past LISTED_LIMIT keys
};

}  // namespace dedupe_keys

class DedupeSelection {
 public:
  // `expected_rows`: how many rows will be added, so the tables are sized once (a guess; more
  // or fewer are fine).
  explicit DedupeSelection(std::size_t expected_rows = 0);

  // The next row: its id, its content (null when absent) and its score. The key is the id when
  // non-empty; else the content's key (trimmed, lower-cased, hashed) when non-empty; else the
  // row is a key of its own. Of two rows of one key the later is kept instead only when both
  // have a score and its score is strictly higher (a NaN never replaces and is never replaced).
  void add(std::string_view id, const std::string* content, std::optional<double> score, bool marked = false);

  // The positions of the kept rows, highest score first (missing and zero alike), ties in the
  // order their keys first came, NaN last; the first `limit` of them. REQUIRES: asked once.
  std::vector<std::size_t> order(std::size_t limit = static_cast<std::size_t>(-1));

  // Keeps the rows order(limit) would answer, as the keys that came first, in that order, and
  // forgets every other key (a later row of one starts it anew). Rows can be added and cut
  // again, and order() asked once at the end.
  void cut(std::size_t limit);

  // Whether a row of the key of the row at `position` was added marked. REQUIRES: no cut has
  // dropped the row at `position`.
  bool marked(std::size_t position) const { return _marked[_added[position].slot] != 0; }

 private:
  dedupe_keys::KeySlots _slot_of_id;
  dedupe_keys::KeySlots _slot_of_content;
  // What the selection keeps of a row.
  struct Added {
    std::optional<double> score;
    std::uint64_t sort_key;  // the rank as order() sorts it, worked out once
    std::size_t slot;
  };

  std::deque<std::string> _content_keys;  // views into them are keys: they never move
  std::vector<Added> _added;              // by position
  std::vector<std::size_t> _kept;         // by slot: the kept position
  std::vector<char> _marked;              // by slot
};

}  // namespace vesk_memory::clients
