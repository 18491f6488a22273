// reserve_growing: room for a number of elements, taken by doubling.
//
//   reserve_growing(rows, rows.size() + added);  // then `added` push_backs allocate nothing
//
// A write takes the room it needs before it changes anything; reserving exactly that room would
// move the whole array at every write that adds a row, so a store filled one write at a time
// would copy itself over and over. Doubling moves each element a constant number of times.
#pragma once

#include <algorithm>
#include <cstddef>
#include <unordered_map>

namespace mem0 {

template <class Array>
void reserve_growing(Array& array, std::size_t needed) {
  if (needed > array.capacity()) array.reserve(std::max(needed, 2 * array.capacity()));
}

// The same for a hash map: its reserve() rehashes whenever the bucket count it would pick differs,
// shrinking a table that has room already. A map's first single bucket has no room, whatever its
// load factor says: the first insert rehashes it.
template <class Key, class Value, class Hash, class Equal, class Allocator>
void reserve_growing(std::unordered_map<Key, Value, Hash, Equal, Allocator>& map, std::size_t needed) {
  const double room = static_cast<double>(map.bucket_count()) * map.max_load_factor();
  if (map.bucket_count() > 1 && static_cast<double>(needed) < room) return;
  map.reserve(std::max(needed, 2 * map.size()));
}

}  // namespace mem0
