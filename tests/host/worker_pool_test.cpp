#include "host/detail/worker_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using host::detail::WorkerPool;
using ::testing::ElementsAre;

// Counts how many of a pool's jobs have started and holds them until release().
class WorkerPoolGate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  void wait_for_entered(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
};

// Jobs that wait while every worker is busy run first in, first out.
TEST(WorkerPool, QueuedJobsRunInPostingOrderOnceAWorkerIsFree) {
  WorkerPoolGate gate;
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> last_ran;
  // Declared last, so destroyed first: its workers are joined before what their jobs use goes.
  WorkerPool pool(1);
  pool.post([&] { gate.enter(); });
  gate.wait_for_entered(1);

  for (int i = 0; i < 5; ++i) {
    pool.post([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      if (i == 4) last_ran.set_value();
    });
  }
  gate.release();
  last_ran.get_future().wait();
  std::lock_guard lock(mutex);
  EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4));
}

// The pool grows to its limit while jobs block, and no further: a job beyond the limit waits
// for one of the busy workers.
TEST(WorkerPool, BlockingJobsRunAtOnceUpToTheLimitAndTheRestWait) {
  WorkerPoolGate gate;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::promise<std::thread::id> third;
  // Declared last, so destroyed first: a worker still leaving gate.enter() is joined before
  // the gate goes.
  WorkerPool pool(2);
  const auto job = [&] {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    gate.enter();
  };
  pool.post(job);
  pool.post(job);
  gate.wait_for_entered(2);  // both run at once, or this never returns
  pool.post([&] { third.set_value(std::this_thread::get_id()); });
  gate.release();
  const auto third_thread = third.get_future().get();
  std::lock_guard lock(mutex);
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_TRUE(threads.contains(third_thread)) << "no thread beyond the limit";
}

// What stop() (and so the end of the process) does with work in flight: the running job
// finishes, queued jobs and jobs posted later never run, and what they captured is released.
TEST(WorkerPool, StopLetsTheRunningJobFinishAndDropsQueuedAndLaterJobs) {
  WorkerPoolGate gate;
  bool running_finished = false;
  bool queued_ran = false;
  bool later_ran = false;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> captured_watch = captured;
  {
    WorkerPool pool(1);
    pool.post([&] {
      gate.enter();
      running_finished = true;
    });
    gate.wait_for_entered(1);
    pool.post([&, captured] { queued_ran = true; });
    captured.reset();
    pool.stop();
    EXPECT_TRUE(captured_watch.expired()) << "a dropped job's captures are released at once";
    pool.post([&] { later_ran = true; });
    gate.release();
  }  // joins
  EXPECT_TRUE(running_finished);
  EXPECT_FALSE(queued_ran);
  EXPECT_FALSE(later_ran);
}

}  // namespace
