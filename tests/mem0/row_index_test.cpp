// The store's id index: after a generated stream of inserts and of removals done as the store
// does them (the last row moved into the gap), every id of the universe, present or not, is
// found exactly where the model has it. Small tables and many erasures exercise runs that wrap
// around the table's end and the backward shift that closes each gap.
#include "mem0/vector_stores/row_index.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace mem0 {
namespace {

TEST(RowIndex, FindsEveryIdWhereTheModelHasItThroughGeneratedInsertsAndRemovals) {
  struct Run {
    std::uint32_t seed;
    std::size_t universe;  // distinct ids the stream draws from
    std::size_t steps;
    std::uint32_t remove_percent;
    bool reserved;  // room taken ahead, as the store's writes take it
  };
  for (const Run run : {Run{1, 12, 2'000, 50, false}, Run{2, 40, 4'000, 45, true}, Run{3, 700, 6'000, 30, false},
                        Run{4, 3'000, 6'000, 60, true}}) {
    SCOPED_TRACE("seed " + std::to_string(run.seed));
    std::mt19937 random(run.seed);
    RowIndex index;
    std::vector<std::string> ids;  // by position, as the store's array
    std::map<std::string, std::size_t> model;
    for (std::size_t step = 0; step < run.steps; ++step) {
      const std::string id = "id-" + std::to_string(random() % run.universe);
      const auto modelled = model.find(id);
      if (random() % 100 < run.remove_percent) {
        if (modelled == model.end()) continue;
        const std::size_t row = modelled->second;
        const std::size_t last = ids.size() - 1;
        index.erase(id, row);
        model.erase(modelled);
        if (row != last) {
          ids[row] = std::move(ids[last]);
          index.move(ids[row], last, row);
          model[ids[row]] = row;
        }
        ids.pop_back();
      } else if (modelled == model.end()) {
        if (run.reserved) index.reserve(index.size() + 1);
        const std::size_t bytes = index.heap_bytes();
        index.insert(id, ids.size());
        if (run.reserved) ASSERT_EQ(index.heap_bytes(), bytes) << "an insert with room reserved grew the table";
        model[id] = ids.size();
        ids.push_back(id);
      }
      ASSERT_EQ(index.size(), model.size());
      if (step % 97 != 0 && step + 1 != run.steps) continue;
      for (std::size_t i = 0; i < run.universe; ++i) {
        const std::string probe = "id-" + std::to_string(i);
        const auto expected = model.find(probe);
        ASSERT_EQ(index.find(probe, ids), expected == model.end() ? RowIndex::NONE : expected->second) << probe;
      }
    }
  }
}

TEST(RowIndex, AnEmptyOrClearedIndexFindsNothingAndErasesNothing) {
  RowIndex index;
  const std::vector<std::string> ids = {"a"};
  EXPECT_EQ(index.find("a", ids), RowIndex::NONE);
  index.erase("a", 0);
  index.move("a", 0, 1);
  EXPECT_EQ(index.size(), 0u);
  index.insert("a", 0);
  index.erase("a", 1);  // not at that position: left alone
  EXPECT_EQ(index.find("a", ids), 0u);
  index.clear();
  EXPECT_EQ(index.find("a", ids), RowIndex::NONE);
  EXPECT_EQ(index.heap_bytes(), 0u);
}

}  // namespace
}  // namespace mem0
