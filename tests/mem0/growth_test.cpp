// Room taken ahead of a write grows by doubling: a store filled one row at a time moves each
// array a logarithmic number of times, never once per write.
#include "mem0/vector_stores/growth.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace mem0 {
namespace {

constexpr std::size_t ROWS = 5'000;
// Doubling from one element reaches ROWS in log2(ROWS) + 1 moves; a little slack for the
// first growths.
constexpr std::size_t MOST_MOVES = 16;

TEST(ReserveGrowing, ArraysFilledOneRowAtATimeMoveLogarithmicallyOften) {
  std::vector<std::string> ids;
  std::vector<float> matrix;
  std::size_t id_moves = 0;
  std::size_t matrix_moves = 0;
  for (std::size_t row = 0; row < ROWS; ++row) {
    const std::string* ids_before = ids.data();
    const float* matrix_before = matrix.data();
    reserve_growing(ids, ids.size() + 1);
    reserve_growing(matrix, matrix.size() + 3);
    id_moves += ids.data() != ids_before;
    matrix_moves += matrix.data() != matrix_before;
    // What was reserved is enough: the writes themselves move nothing.
    const std::string* ids_reserved = ids.data();
    const float* matrix_reserved = matrix.data();
    ids.push_back("id-" + std::to_string(row));
    matrix.insert(matrix.end(), {1.0F, 2.0F, 3.0F});
    ASSERT_EQ(ids.data(), ids_reserved);
    ASSERT_EQ(matrix.data(), matrix_reserved);
  }
  EXPECT_LE(id_moves, MOST_MOVES);
  EXPECT_LE(matrix_moves, MOST_MOVES);
}

}  // namespace
}  // namespace mem0
