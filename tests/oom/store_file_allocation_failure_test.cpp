// A file store's hold on its file (StoreFile::open) with each of its allocations failing in
// turn: the open raises std::bad_alloc or succeeds, never hangs, and leaves the file free for
// the next open. A hold whose making failed once ran its deleter under the registry's lock,
// which the deleter takes too: the open never returned.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/task.hpp"
#include "mem0/vector_stores/store_file.hpp"
#include "oom/allocation_sweep.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace {

TEST(StoreFileAllocationFailure, RaisesBadAllocOrHoldsAndLeavesTheFileFree) {
  oom_test::sweep(
      "StoreFileOpen",
      [](oom_test::Point& point) {
        test_support::TempDir dir;
        const std::string path = (dir.path() / "vectors.db").string();
        std::shared_ptr<StoreFile> held;
        oom_test::run_in_window(point, [&]() -> host::Task<void> {
          held = StoreFile::open(path);
          co_return;
        });
        held.reset();
        // Nothing of a failed open stays locked: the next open takes the file.
        EXPECT_NE(StoreFile::open(path), nullptr);
      },
      /*spread=*/1000);
}

}  // namespace
}  // namespace mem0
