#include "host/exit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "host/errors.hpp"

namespace {

TEST(Finalizer, RunsOnceWhateverTriggersIt) {
  int runs = 0;
  {
    host::Finalizer finalizer([&] { ++runs; });
    EXPECT_TRUE(finalizer.alive());
    finalizer();
    EXPECT_FALSE(finalizer.alive());
    finalizer.call();
  }  // destruction after an explicit call does nothing
  EXPECT_EQ(runs, 1);

  { host::Finalizer finalizer([&] { ++runs; }); }
  EXPECT_EQ(runs, 2);

  {
    host::Finalizer first([&] { ++runs; });
    host::Finalizer moved = std::move(first);
    EXPECT_FALSE(first.alive());
    EXPECT_TRUE(moved.alive());
  }
  EXPECT_EQ(runs, 3);
}

TEST(Finalizer, DetachReturnsTheCallableWithoutRunningIt) {
  int runs = 0;
  {
    host::Finalizer finalizer([&] { ++runs; });
    auto fn = finalizer.detach();
    EXPECT_FALSE(finalizer.alive());
    ASSERT_TRUE(fn);
    EXPECT_FALSE(finalizer.detach());
  }
  EXPECT_EQ(runs, 0);
}

TEST(Finalizer, AnErrorOfAnExplicitCallPropagatesAndTheFinalizerIsDead) {
  host::Finalizer finalizer([] { throw host::ValueError("close failed"); });
  EXPECT_THROW(finalizer(), host::ValueError);
  EXPECT_FALSE(finalizer.alive());
}

TEST(Finalizer, ConcurrentTriggersRunTheCallableOnce) {
  std::atomic<int> runs = 0;
  host::Finalizer finalizer([&] { ++runs; });
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { finalizer(); });
  threads.clear();
  EXPECT_EQ(runs, 1);
}

// Exit hooks run only at process exit, so they are observed in a fresh child process (the
// threadsafe death-test style re-executes this binary instead of forking a threaded one).
// Built before main, so destroyed after every exit hook has run.
std::vector<std::unique_ptr<host::Finalizer>> finalizers_kept_to_exit;

void register_and_exit() {
  host::at_exit([] { std::fputs("[first]", stderr); });
  host::at_exit([] { throw host::ValueError("broken hook"); });
  host::at_exit([] { std::fputs("[second]", stderr); });
  // Finalisers still alive at exit run in one hook, registered with the first of them.
  auto keep = [](host::Finalizer finalizer) {
    finalizers_kept_to_exit.push_back(std::make_unique<host::Finalizer>(std::move(finalizer)));
  };
  keep(host::Finalizer([] { std::fputs("[finalizer 1]", stderr); }));
  keep(host::Finalizer([] { std::fputs("[finalizer 2]", stderr); }));
  keep(host::Finalizer([] { std::fputs("[called early]", stderr); }));
  (*finalizers_kept_to_exit.back())();
  { host::Finalizer destroyed([] { std::fputs("[destroyed]", stderr); }); }
  keep(host::Finalizer([] { std::fputs("[not at exit]", stderr); }, false));
  host::at_exit([] { std::fputs("[third]", stderr); });
  std::exit(0);
}

TEST(AtExitDeathTest, HooksRunOnceAtExitInReverseOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(register_and_exit(), ::testing::ExitedWithCode(0),
              "^\\[called early\\]\\[destroyed\\]"  // before exit, once each
              "\\[third\\]\\[finalizer 2\\]\\[finalizer 1\\]\\[second\\]"
              "Exception ignored in exit hook: ValueError: broken hook\n"  // reported; the next still runs
              "\\[first\\]"
              "\\[not at exit\\]$");  // not an exit hook: it runs when its owner is destroyed
}

}  // namespace
