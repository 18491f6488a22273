// KeyedLock: one holder per key across loops and threads, first come first served, no circular
// wait for overlapping key sets, and nothing left behind by a waiter that leaves.
#include "host/keyed_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "support/run_task.hpp"
#include "support/settle.hpp"

namespace keyed_lock_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using test_support::run_task;
using test_support::settle;

constexpr int THREADS = 4;
constexpr int TASKS_PER_THREAD = 3;
constexpr int ROUNDS = 40;

// Two counters per key that only a holder of the key changes, read and written across a
// suspension point and a worker thread: any overlap of two holders loses an increment (and
// is a data race ThreadSanitizer reports).
struct Counted {
  long a = 0;
  long b = 0;
};

host::Task<void> count_under(host::KeyedLock& lock, std::vector<std::string> keys, Counted& first, Counted& second) {
  for (int round = 0; round < ROUNDS; ++round) {
    host::KeyedLock::Guard held = co_await lock.acquire(keys);
    const long a = first.a;
    const long b = second.b;
    co_await host::sleep(0ms);
    co_await host::to_thread([&first, &second, a, b] {
      first.a = a + 1;
      second.b = b + 1;
    });
  }
}

TEST(KeyedLock, OneHolderPerKeyAcrossLoopsAndThreadsEvenForOverlappingKeySets) {
  host::KeyedLock lock;
  Counted x;
  Counted y;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < THREADS; ++thread) {
    threads.emplace_back([&, thread] {
      // Half the tasks name the keys in one order, half in the other: taken sorted, they never
      // wait for each other in a circle.
      std::vector<host::Task<void>> tasks;
      for (int task = 0; task < TASKS_PER_THREAD; ++task) {
        std::vector<std::string> keys = (thread + task) % 2 == 0 ? std::vector<std::string>{"x", "y"}
                                                                 : std::vector<std::string>{"y", "x", "y"};
        tasks.push_back(count_under(lock, std::move(keys), x, y));
      }
      run_task(host::gather(std::move(tasks)));
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(x.a, THREADS * TASKS_PER_THREAD * ROUNDS);
  EXPECT_EQ(y.b, THREADS * TASKS_PER_THREAD * ROUNDS);
  EXPECT_EQ(lock.busy_keys(), 0u);
}

host::Task<void> take_and_record(host::KeyedLock& lock, std::string key, std::vector<int>& order, int id) {
  host::KeyedLock::Guard held = co_await lock.acquire({std::move(key)});
  order.push_back(id);
  co_await host::sleep(0ms);
}

host::Task<void> waiters_are_served_in_order_and_other_keys_are_free() {
  host::KeyedLock lock;
  std::vector<int> order;
  host::KeyedLock::Guard held = co_await lock.acquire({"k"});
  std::vector<host::TaskHandle<void>> waiters;
  for (int id = 1; id <= 3; ++id) {
    waiters.push_back(host::create_task(take_and_record(lock, "k", order, id)));
    co_await settle();
  }
  EXPECT_EQ(lock.waiters("k"), 3u);
  // Another key is not held up by "k".
  { host::KeyedLock::Guard other = co_await lock.acquire({"other"}); }
  EXPECT_EQ(lock.waiters("other"), 0u);
  EXPECT_TRUE(order.empty());
  held.release();
  for (auto& waiter : waiters) co_await waiter.wait();
  EXPECT_THAT(order, ElementsAre(1, 2, 3));
  EXPECT_EQ(lock.waiters("k"), 0u);
  EXPECT_EQ(lock.busy_keys(), 0u);
}

TEST(KeyedLock, WaitersOfAKeyAreServedInTheOrderTheyAsked) { run_task(waiters_are_served_in_order_and_other_keys_are_free()); }

host::Task<void> cancelled_waiters_leave_nothing_behind() {
  host::KeyedLock lock;
  std::vector<int> order;
  host::KeyedLock::Guard held = co_await lock.acquire({"a", "b"});
  // One waits for "a", one holds nothing yet of {"a", "c"}, one for "b".
  auto first = host::create_task(take_and_record(lock, "a", order, 1));
  auto second = host::create_task([](host::KeyedLock& lock, std::vector<int>& order) -> host::Task<void> {
    host::KeyedLock::Guard both = co_await lock.acquire({"c", "a"});
    order.push_back(2);
  }(lock, order));
  auto third = host::create_task(take_and_record(lock, "b", order, 3));
  co_await settle();
  first.cancel();
  second.cancel();
  EXPECT_THROW(co_await first.wait(), host::CancelledError);
  EXPECT_THROW(co_await second.wait(), host::CancelledError);
  EXPECT_EQ(lock.waiters("a"), 0u) << "a cancelled waiter left the queue";
  EXPECT_EQ(lock.waiters("b"), 1u);
  // "c", which the cancelled waiter held while it waited for "a", is free again.
  { host::KeyedLock::Guard c = co_await lock.acquire({"c"}); }
  held.release();
  co_await third.wait();
  EXPECT_THAT(order, ElementsAre(3));
  EXPECT_EQ(lock.busy_keys(), 0u);
}

TEST(KeyedLock, ACancelledWaiterLeavesTheQueueAndGivesUpWhatItHeld) { run_task(cancelled_waiters_leave_nothing_behind()); }

// A key handed to a waiter whose loop was destroyed before it could resume goes to the next
// waiter instead of staying held forever.
TEST(KeyedLock, AKeyHandedToAWaiterOfADestroyedLoopGoesOn) {
  host::KeyedLock lock;
  std::optional<host::KeyedLock::Guard> held;
  std::vector<int> order;
  run_task([](host::KeyedLock& lock, std::optional<host::KeyedLock::Guard>& held) -> host::Task<void> {
    held.emplace(co_await lock.acquire({"k"}));
  }(lock, held));
  {
    host::EventLoop doomed;
    auto waiter = doomed.create_task(take_and_record(lock, "k", order, 1));
    doomed.run_until_complete(settle());  // the waiter queues
    held.reset();                         // the key is handed to it, but its loop never runs again
    doomed.close();
  }  // the waiter's frame goes with its loop
  run_task(take_and_record(lock, "k", order, 2));
  EXPECT_THAT(order, ElementsAre(2));
  EXPECT_EQ(lock.busy_keys(), 0u);
}

}  // namespace
}  // namespace keyed_lock_test
