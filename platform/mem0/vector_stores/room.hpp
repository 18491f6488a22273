// Internal to mem0; do not include directly.
//
// reserve_room(): room for a list to reach a size, taken before a write changes anything (so
// applying the write allocates nothing), without making a growing list move at every write.
// A reservation of exactly the size needed leaves no room past it, so the next write that adds
// a row reallocates and copies the whole list again: a store grown a row at a time copied its
// whole vector matrix and every index at each insert. Here a list that must grow at least
// doubles its room, so rows added one at a time move it a logarithmic number of times.
//
//   reserve_room(_ids, _ids.size() + new_rows);
#pragma once

#include <algorithm>
#include <cstddef>
#include <unordered_map>

namespace mem0 {

template <class List>
void reserve_room(List& list, std::size_t needed) {
  if (needed <= list.capacity()) return;
  list.reserve(std::max(needed, 2 * list.capacity()));
}

// A hash map's room is its buckets at its greatest load.
template <class Key, class Value, class... Rest>
void reserve_room(std::unordered_map<Key, Value, Rest...>& map, std::size_t needed) {
  if (static_cast<double>(needed) <= static_cast<double>(map.bucket_count()) * map.max_load_factor()) return;
  map.reserve(std::max(needed, 2 * map.size()));
}

}  // namespace mem0
