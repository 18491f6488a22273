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

namespace mem0 {

template <class Array>
void reserve_growing(Array& array, std::size_t needed) {
  if (needed > array.capacity()) array.reserve(std::max(needed, 2 * array.capacity()));
}

}  // namespace mem0
