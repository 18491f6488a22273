// A log line naming ids stays short however many ids there are: the count of those left out is
// named, the first ones are shown.
#include "vesk_memory/utils/ids_for_log.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vesk_memory::utils {
namespace {

std::vector<std::string> numbered_ids_for_log_test(std::size_t count) {
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) ids.push_back("m" + std::to_string(i));
  return ids;
}

TEST(IdsForLog, ShortListsWholeLongListsByTheirHeadAndCount) {
  struct Case {
    std::size_t count;
    std::string expected;
  };
  const Case cases[] = {
      {0, "[]"},
      {2, "['m0', 'm1']"},
      {10, "['m0', 'm1', 'm2', 'm3', 'm4', 'm5', 'm6', 'm7', 'm8', 'm9']"},
      {11, "['m0', 'm1', 'm2', 'm3', 'm4', 'm5', 'm6', 'm7', 'm8', 'm9'] ... (+1 more)"},
      {200'000, "['m0', 'm1', 'm2', 'm3', 'm4', 'm5', 'm6', 'm7', 'm8', 'm9'] ... (+199990 more)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_for_log(numbered_ids_for_log_test(c.count)), c.expected) << c.count << " ids";
  }
}

// Ids are shown quoted as texts, so one holding a quote or a separator cannot pass for two.
TEST(IdsForLog, IdsAreQuoted) {
  EXPECT_EQ(ids_for_log({"a', 'b", "c"}), R"(["a', 'b", 'c'])");
}

}  // namespace
}  // namespace vesk_memory::utils
