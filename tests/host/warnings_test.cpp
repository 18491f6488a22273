/*
 * Checks where host::warn() delivers a warning: to stderr as "category: message" when no
 * WarningCapture is alive, otherwise into the live captures. A capture works for as long as its
 * scope lasts, so the tests use inner blocks to end one at a chosen point.
 */
#include "host/warnings.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Warnings, GoToStderrWhenNothingCaptures) {
  ::testing::internal::CaptureStderr();
  host::warn("DeprecationWarning", "old_option is deprecated");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "DeprecationWarning: old_option is deprecated\n");
}

TEST(Warnings, ACaptureRecordsInOrderInsteadOfPrinting) {
  ::testing::internal::CaptureStderr();
  std::vector<host::Warning> seen;
  {
    host::WarningCapture capture;
    host::warn("DeprecationWarning", "first");
    host::warn("UserWarning", "second");
    // Stored in a vector declared outside the block, so the comparison can run after the capture
    // has ended.
    seen = capture.warnings();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(seen, (std::vector<host::Warning>{{"DeprecationWarning", "first"},
                                              {"UserWarning", "second"}}));
}

TEST(Warnings, NestedCapturesEachRecordOnlyWhileAlive) {
  host::WarningCapture outer;
  host::warn("UserWarning", "a");
  {
    host::WarningCapture inner;
    host::warn("UserWarning", "b");
    // The inner capture holds neither the earlier "a" nor anything of the outer one, while "b"
    // reaches both.
    EXPECT_EQ(inner.warnings(), (std::vector<host::Warning>{{"UserWarning", "b"}}));
  }
  host::warn("UserWarning", "c");
  EXPECT_EQ(outer.warnings(), (std::vector<host::Warning>{
                                  {"UserWarning", "a"}, {"UserWarning", "b"}, {"UserWarning", "c"}}));
  outer.clear();
  EXPECT_TRUE(outer.warnings().empty());
}

TEST(Warnings, ConcurrentWarningsAreAllRecorded) {
  host::WarningCapture capture;
  {
    // The capture is made on the main thread but must also record warnings from these threads. The
    // block joins them before the count is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 200; ++i) host::warn("UserWarning", "w");
      });
    }
  }
  EXPECT_EQ(capture.warnings().size(), 8u * 200u);
}

}  // namespace
