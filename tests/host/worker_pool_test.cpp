#include "host/detail/worker_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <random>
#include <thread>
#include <vector>

#include "host/threads.hpp"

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

// A post that finds its one worker busy and cannot start a second (out of threads) is not an
// error while that worker runs: the job waits for it, and the pool counts the start it did
// without. With no thread at all the job would never run: the post raises instead.
TEST(WorkerPool, ARefusedThreadStartBesideARunningWorkerLeavesTheJobToIt) {
  WorkerPoolGate gate;
  std::promise<void> second_ran;
  WorkerPool pool(2);
  pool.post([&] { gate.enter(); });
  gate.wait_for_entered(1);
  {
    host::ScopedThreadStartFailure refused(EAGAIN);
    EXPECT_NO_THROW(pool.post([&] { second_ran.set_value(); }));
  }
  EXPECT_EQ(pool.thread_starts_absorbed(), 1u);
  gate.release();
  second_ran.get_future().get();  // on the first worker, once it is free

  WorkerPool empty(2);
  host::ScopedThreadStartFailure refused(EAGAIN);
  EXPECT_THROW(empty.post([] {}), host::ThreadStartError);
  EXPECT_EQ(empty.thread_starts_absorbed(), 0u);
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

// A hint that a job is coming wakes a sleeping worker without a job. Whatever the order of
// hints and posts from several threads, and whether a hinted worker is still awake or asleep
// again when the job comes (gaps shorter and longer than its awake wait), every job runs once
// and none waits for a wake-up that never comes.
TEST(WorkerPool, HintedJobsRunOnceWhateverTheOrderOfHintsAndPosts) {
  constexpr int POSTERS = 4;
  constexpr int JOBS_EACH = 150;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3);
    std::vector<std::jthread> posters;
    for (int poster = 0; poster < POSTERS; ++poster) {
      posters.emplace_back([&pool, &ran, poster] {
        std::mt19937 random(static_cast<unsigned>(poster) * 7919u + 1u);
        const std::chrono::microseconds gaps[] = {std::chrono::microseconds(0), std::chrono::microseconds(40),
                                                  std::chrono::microseconds(400)};
        for (int job = 0; job < JOBS_EACH; ++job) {
          const unsigned shape = random() % 4;
          if (shape != 0) pool.expect_job();                           // hint, then post
          if (shape == 2) pool.expect_job();                           // twice
          if (shape == 3) std::this_thread::sleep_for(gaps[random() % 3]);  // the wait may run out
          std::promise<void> done;
          std::future<void> finished = done.get_future();
          pool.post([&ran, &done] {
            ran.fetch_add(1);
            done.set_value();
          });
          if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "poster " << poster << ": job " << job << " never ran";
            return;
          }
          if (random() % 3 == 0) pool.expect_job();  // a hint no job follows
        }
      });
    }
  }  // posters joined; the pool stops and joins its workers, hinted or not
  EXPECT_EQ(ran.load(), POSTERS * JOBS_EACH);
}

// A hint with no job after it costs only the worker's awake wait: the worker sleeps again, the
// next job still wakes it, and a pool stopped right after a hint joins.
TEST(WorkerPool, AHintWithoutAJobLeavesTheWorkerReadyForTheNextPost) {
  WorkerPool pool(1);
  std::promise<std::thread::id> first;
  pool.post([&first] { first.set_value(std::this_thread::get_id()); });
  const std::thread::id worker = first.get_future().get();
  pool.expect_job();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // longer than the awake wait
  std::promise<std::thread::id> second;
  pool.post([&second] { second.set_value(std::this_thread::get_id()); });
  std::future<std::thread::id> ran = second.get_future();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(ran.get(), worker) << "the one worker takes both jobs";
  pool.expect_job();
  pool.stop();  // the destructor then joins a worker that may be awake on the hint
}

}  // namespace
