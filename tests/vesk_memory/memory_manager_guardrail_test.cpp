#include "vesk_memory/memory_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "support/ends_cancelled.hpp"
#include "support/memory_manager_harness.hpp"
#include "support/run_task.hpp"
#include "support/settle.hpp"

namespace vesk_memory {
namespace {

using clients::AddArgs;
using clients::UpdateArgs;
using test_support::run_task;
using namespace std::chrono_literals;


// A guardrail build that counts its runs and, when `hold` is set, waits in its worker thread
// until released. The builder shares the state instead of pointing at this object: a build cut
// off from its loop runs on in the worker pool, possibly after the test that started it ended.
class GuardrailBuild {
  struct State {
    std::atomic<int> runs{0};
    std::atomic<bool> started{false};
    std::atomic<bool> hold{false};
    std::exception_ptr error;
    std::promise<void> release_signal;
    std::shared_future<void> released = release_signal.get_future().share();
    std::mutex mutex;
    std::condition_variable ended_changed;
    int ended = 0;  // guarded by mutex
  };

 public:
  MemoryManager::GuardrailBuilder builder() {
    return [state = _state](const builder::MemoryConfigInput&) -> std::shared_ptr<guardrails::MemoryInputGuardrail> {
      ++state->runs;
      state->started = true;
      if (state->hold) state->released.wait();
      std::exception_ptr error = state->error;
      {
        std::lock_guard lock(state->mutex);
        ++state->ended;
      }
      state->ended_changed.notify_all();
      if (error) std::rethrow_exception(error);
      return nullptr;
    };
  }
  void release() { _state->release_signal.set_value(); }

  // Whether every build started so far has ended within the deadline.
  bool all_ended_within(std::chrono::steady_clock::duration deadline) {
    std::unique_lock lock(_state->mutex);
    return _state->ended_changed.wait_for(lock, deadline, [&] { return _state->ended == _state->runs; });
  }

 private:
  std::shared_ptr<State> _state = std::make_shared<State>();

 public:
  std::atomic<int>& runs = _state->runs;
  std::atomic<bool>& started = _state->started;
  std::atomic<bool>& hold = _state->hold;
  std::exception_ptr& error = _state->error;
};

// Polls on the loop until the build has started in its worker thread.
host::Task<void> until_started(const GuardrailBuild& build) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::BACKGROUND_WORK_DEADLINE;
  while (!build.started) {
    if (std::chrono::steady_clock::now() > deadline) throw host::TimeoutError("build never started");
    co_await host::sleep(1ms);
  }
}

std::unique_ptr<MemoryManager> make_manager(test_support::MemoryManagerHarness& harness,
                                            GuardrailBuild& build) {
  MemoryManager::Collaborators collaborators = harness.collaborators();
  collaborators.memory_input_guardrail_builder = build.builder();
  return std::make_unique<MemoryManager>(MemoryManager::Options{}, collaborators);
}

TEST(MemoryManagerGuardrail, ConcurrentFirstWritesShareOneBuild) {
  test_support::MemoryManagerHarness harness;
  GuardrailBuild build;
  auto manager = make_manager(harness, build);

  run_task([&]() -> host::Task<void> {
    std::vector<host::Task<std::vector<vesk_core::Chunk>>> adds;
    for (int i = 0; i < 10; ++i) adds.push_back(manager->add(AddArgs{.user_id = "u", .agent_id = "a"}));
    co_await host::gather(std::move(adds));
    // Built once: later writes neither build nor wait.
    co_await manager->update(UpdateArgs{.memory_id = "m1"});
  }());

  EXPECT_EQ(build.runs.load(), 1);
  EXPECT_EQ(harness.client->adds.size(), 10u);
  EXPECT_EQ(harness.client->updates.size(), 1u);
}

TEST(MemoryManagerGuardrail, FailedBuildRaisesTheSameErrorOnEveryWrite) {
  test_support::MemoryManagerHarness harness;
  GuardrailBuild build;
  build.error = std::make_exception_ptr(host::ValueError("invalid guardrail configuration"));
  auto manager = make_manager(harness, build);

  std::vector<const host::ValueError*> raised;
  auto capture = [&](auto task) -> host::Task<void> {
    try {
      co_await std::move(task);
    } catch (const host::ValueError& error) {
      raised.push_back(&error);
    }
  };
  run_task([&]() -> host::Task<void> {
    co_await host::gather(capture(manager->add(AddArgs{.user_id = "u", .agent_id = "a"})),
                          capture(manager->add(AddArgs{.user_id = "u", .agent_id = "a"})));
    // An update without new content still waits for the set-up, and fails with it.
    co_await capture(manager->update(UpdateArgs{.memory_id = "m1", .is_important = true}));
  }());
  run_task(capture(manager->add(AddArgs{.user_id = "u", .agent_id = "a"})));

  ASSERT_EQ(raised.size(), 4u);
  for (const host::ValueError* error : raised) EXPECT_EQ(error, raised[0]);  // one error object
  EXPECT_EQ(raised[0]->message(), "invalid guardrail configuration");
  EXPECT_EQ(build.runs.load(), 1);
  EXPECT_TRUE(harness.client->calls.empty());

  // Reads never touch the guardrail.
  EXPECT_NO_THROW(run_task(manager->search(clients::SearchArgs{.query = "q"})));

  // A new manager builds again.
  GuardrailBuild fresh;
  auto other = make_manager(harness, fresh);
  run_task(other->add(AddArgs{.user_id = "u", .agent_id = "a"}));
  EXPECT_EQ(fresh.runs.load(), 1);
}

TEST(MemoryManagerGuardrail, CancelledWriterStopsWaitingWhileTheBuildRunsOn) {
  test_support::MemoryManagerHarness harness;
  GuardrailBuild build;
  build.hold = true;
  auto manager = make_manager(harness, build);

  run_task([&]() -> host::Task<void> {
    auto first = host::create_task(manager->add(AddArgs{.user_id = "u", .agent_id = "first"}));
    auto second = host::create_task(manager->add(AddArgs{.user_id = "u", .agent_id = "second"}));
    co_await until_started(build);

    // The first writer gives up; it is not kept waiting for the build.
    first.cancel();
    EXPECT_TRUE(co_await test_support::ends_cancelled(host::wait_for(first.wait(), test_support::BACKGROUND_WORK_DEADLINE)));
    EXPECT_FALSE(second.done());

    // The shared build was not cancelled with it: it finishes for the other writer...
    build.release();
    co_await host::wait_for(second.wait(), test_support::BACKGROUND_WORK_DEADLINE);
    // ...and its outcome is kept: a later write neither builds again nor fails.
    co_await manager->add(AddArgs{.user_id = "u", .agent_id = "third"});
  }());

  EXPECT_EQ(build.runs.load(), 1);
  ASSERT_EQ(harness.client->adds.size(), 2u);
  EXPECT_EQ(harness.client->adds[0].agent_id, "second");
  EXPECT_EQ(harness.client->adds[1].agent_id, "third");
}

TEST(MemoryManagerGuardrail, BuildCutOffByItsLoopIsNotCachedAsAFailure) {
  test_support::MemoryManagerHarness harness;
  GuardrailBuild build;
  build.hold = true;
  auto manager = make_manager(harness, build);

  // The first write's loop ends while the build still runs: the build task dies with it.
  {
    host::EventLoop loop;
    loop.run_until_complete([&]() -> host::Task<void> {
      auto write = host::create_task(manager->add(AddArgs{.user_id = "u", .agent_id = "a"}));
      co_await until_started(build);
      write.cancel();
    }());
    loop.close();
  }
  build.release();
  build.hold = false;

  // A write on a new loop builds again and succeeds.
  run_task(manager->add(AddArgs{.user_id = "u", .agent_id = "a"}));
  EXPECT_EQ(build.runs.load(), 2);
  EXPECT_EQ(harness.client->adds.size(), 1u);
  // The cut-off build ends on its own once released; its outcome goes nowhere.
  EXPECT_TRUE(build.all_ended_within(test_support::BACKGROUND_WORK_DEADLINE));
}

}  // namespace
}  // namespace vesk_memory
