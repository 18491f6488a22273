#include "host/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(Uuid4, IsLowerCaseVersion4WithTheRfcVariant) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = host::uuid4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(Uuid4, DoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(host::uuid4());
  EXPECT_EQ(seen.size(), 10000u);
}

}  // namespace
