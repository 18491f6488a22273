/*
 * Checks that AsyncLock admits one task at a time in the order they asked, and that Event wakes
 * all its waiters, also when one of them is cancelled. The cases are coroutines that a plain TEST
 * runs through run_task. They start helper tasks that note their ids in a shared record, whose
 * order is then compared. The helpers hold references to locals of the case, so it waits for each
 * of them before it returns.
 */
#include "host/sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "support/run_task.hpp"
#include "support/settle.hpp"

using test_support::run_task;

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using test_support::settle;

// ---- AsyncLock ---------------------------------------------------------------------------

struct Critical {
  int inside = 0;
  int most_inside = 0;
  std::vector<int> order;
};

host::Task<void> use_lock(host::AsyncLock& lock, Critical& critical, int id) {
  auto guard = co_await lock.acquire();
  critical.order.push_back(id);
  // The count goes up before it is compared, so it includes this task: the peak stays 1 if the
  // lock excludes others and reaches 2 if two tasks overlap.
  critical.most_inside = std::max(critical.most_inside, ++critical.inside);
  // Suspend while holding the lock: nobody else may enter meanwhile.
  co_await host::sleep(0ms);
  co_await host::sleep(0ms);
  --critical.inside;
}

host::Task<void> lock_is_fifo_and_exclusive() {
  host::AsyncLock lock;
  Critical critical;
  // Taking the lock first forces the four users to queue, so their order is decided by the lock.
  auto held = co_await lock.acquire();
  EXPECT_TRUE(lock.locked());
  std::vector<host::TaskHandle<void>> users;
  for (int id = 1; id <= 4; ++id) {
    users.push_back(host::create_task(use_lock(lock, critical, id)));
    co_await host::sleep(0ms);  // each queues before the next starts
  }
  held.release();
  // A newcomer after the release queues behind the waiters instead of overtaking them.
  users.push_back(host::create_task(use_lock(lock, critical, 5)));
  for (auto& user : users) co_await user.wait();
  EXPECT_THAT(critical.order, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(critical.most_inside, 1);
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLock, IsFifoAndMutuallyExclusiveAcrossSuspensionPoints) { run_task(lock_is_fifo_and_exclusive()); }

host::Task<void> cancelled_waiter_leaves_the_queue() {
  host::AsyncLock lock;
  Critical critical;
  auto held = co_await lock.acquire();
  auto leaver = host::create_task(use_lock(lock, critical, 1));
  auto stayer = host::create_task(use_lock(lock, critical, 2));
  // Lets both tasks reach the lock's queue, so that the cancel hits one already waiting.
  co_await settle();
  leaver.cancel();
  EXPECT_THROW(co_await leaver.wait(), host::CancelledError);
  {
    // The guard moves into this scope and gives up the lock when destroyed at the brace, with no
    // call to release().
    auto released = std::move(held);
  }
  co_await stayer.wait();
  EXPECT_THAT(critical.order, ElementsAre(2));
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLock, ACancelledWaiterLeavesTheQueue) { run_task(cancelled_waiter_leaves_the_queue()); }

// ---- Event -------------------------------------------------------------------------------

host::Task<void> wait_and_record(host::Event& event, std::vector<int>& woken, int id) {
  co_await event.wait();
  woken.push_back(id);
}

host::Task<void> event_wakes_every_waiter() {
  host::Event event;
  std::vector<int> woken;
  std::vector<host::TaskHandle<void>> waiters;
  for (int id = 1; id <= 3; ++id) waiters.push_back(host::create_task(wait_and_record(event, woken, id)));
  // All three must be waiting before set(), because the clear() right after it would leave a later
  // one asleep.
  co_await settle();
  EXPECT_TRUE(woken.empty());
  event.set();
  event.clear();  // waiters woken by set() still return
  for (auto& waiter : waiters) co_await waiter.wait();
  EXPECT_THAT(woken, ElementsAre(1, 2, 3));
  EXPECT_FALSE(event.is_set());

  event.set();
  EXPECT_TRUE(event.is_set());
  co_await event.wait();  // returns at once while set
}

TEST(Event, SetWakesEveryWaiter) { run_task(event_wakes_every_waiter()); }

host::Task<void> event_waiter_can_be_cancelled() {
  host::Event event;
  std::vector<int> woken;
  auto cancelled = host::create_task(wait_and_record(event, woken, 1));
  auto kept = host::create_task(wait_and_record(event, woken, 2));
  co_await settle();
  cancelled.cancel();
  EXPECT_THROW(co_await cancelled.wait(), host::CancelledError);
  event.set();
  co_await kept.wait();
  // Only 2 is recorded: the cancelled wait threw before its push_back.
  EXPECT_THAT(woken, ElementsAre(2));
}

TEST(Event, ACancelledWaiterRaisesCancelledError) { run_task(event_waiter_can_be_cancelled()); }

}  // namespace
