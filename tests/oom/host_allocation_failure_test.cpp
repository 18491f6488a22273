// The host layer's hand-offs between threads and tasks, with each of their allocations failing in
// turn: a blocking call's round trip through the worker pool, gathered tasks, a key handed over
// to the task waiting for it, a detached job waited for. Each ends, raises std::bad_alloc or
// succeeds, and afterwards the same hand-off works again: no worker died, no waiter was left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/keyed_lock.hpp"
#include "host/task.hpp"
#include "oom/allocation_sweep.hpp"
#include "support/run_task.hpp"

namespace host {
namespace host_allocation_failure_test {
namespace {

using test_support::run_task;

Task<void> round_trip() {
  const int answer = co_await to_thread([] { return 6 * 7; });
  if (answer != 42) throw std::runtime_error("the worker answered another value");
}

Task<void> two_round_trips() {
  auto [first, second] = co_await gather(to_thread([] { return 1; }), to_thread([] { return 2; }));
  if (first + second != 3) throw std::runtime_error("the gathered values are lost");
}

// The first task holds the key until the second waits for it (or has ended: its acquire may be
// what failed), then hands it over on release.
Task<void> hand_over() {
  auto lock = std::make_shared<KeyedLock>();
  auto waiter_ended = std::make_shared<bool>(false);
  auto holder = [](std::shared_ptr<KeyedLock> keys, std::shared_ptr<bool> ended) -> Task<void> {
    KeyedLock::Guard held = co_await keys->acquire({"k"});
    while (keys->waiters("k") == 0 && !*ended) co_await sleep(std::chrono::milliseconds(0));
  };
  auto waiter = [](std::shared_ptr<KeyedLock> keys, std::shared_ptr<bool> ended) -> Task<void> {
    struct Ended {
      std::shared_ptr<bool> flag;
      ~Ended() { *flag = true; }
    } mark{ended};
    KeyedLock::Guard held = co_await keys->acquire({"k"});
  };
  co_await gather(holder(lock, waiter_ended), waiter(lock, waiter_ended));
  if (lock->busy_keys() != 0) throw std::runtime_error("the key stayed held");
}

Task<void> detached_job() {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  run_detached_in_thread([ran] { ran->store(true); });
  co_await to_thread([] { wait_for_detached_jobs(); });
  if (!ran->load()) throw std::runtime_error("the detached job never ran");
}

struct Case {
  const char* name;
  Task<void> (*operation)();
};

const Case CASES[] = {
    {"ToThread", round_trip},
    {"Gather", two_round_trips},
    {"KeyedLockHandOver", hand_over},
    {"DetachedJob", detached_job},
};

class HostAllocationFailure : public ::testing::TestWithParam<Case> {};

TEST_P(HostAllocationFailure, RaisesBadAllocOrSucceedsAndWorksAgain) {
  const Case& c = GetParam();
  // Every allocation of these short hand-offs: the ones on workers and in wake-ups included.
  oom_test::sweep(
      c.name,
      [&c](oom_test::Point& point) {
        oom_test::run_in_window(point, c.operation);
        run_task(c.operation());
      },
      /*spread=*/1000);
}

INSTANTIATE_TEST_SUITE_P(HandOffs, HostAllocationFailure, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host_allocation_failure_test
}  // namespace host
