// host::to_thread over the worker pool: results come back to the caller's loop in order, a
// cancelled caller is released whether its call is queued or running, and a call that ends
// after its loop is gone touches nothing of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/async.hpp"
#include "host/detail/worker_pool.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "support/busy_workers.hpp"
#include "support/ends_cancelled.hpp"
#include "support/settle.hpp"

namespace {

// Each caller awaits its calls one after another and then all at once; every value comes back
// in its caller's order, on its caller's thread and loop.
host::Task<std::string> to_thread_round(int caller, int calls) {
  const auto thread = std::this_thread::get_id();
  host::EventLoop* const loop = host::current_loop();
  std::string problems;
  for (int i = 0; i < calls; ++i) {
    const int value = co_await host::to_thread([caller, i] { return caller * 1000 + i; });
    if (value != caller * 1000 + i) problems += "value " + std::to_string(value) + " out of order; ";
    if (std::this_thread::get_id() != thread || host::current_loop() != loop)
      problems += "resumed off the caller's loop; ";
  }
  std::vector<host::Task<int>> together;
  for (int i = 0; i < calls; ++i) together.push_back(host::to_thread([i] { return i; }));
  const std::vector<int> values = co_await host::gather(std::move(together));
  for (int i = 0; i < calls; ++i)
    if (values.at(i) != i) problems += "gathered value " + std::to_string(values.at(i)) + " misplaced; ";
  co_return problems;
}

TEST(ToThread, ManyLoopsOnManyThreadsGetTheirOwnResultsInOrder) {
  constexpr int CALLERS = 8;
  constexpr int CALLS = 40;
  std::vector<std::string> problems(CALLERS);
  {
    std::vector<std::jthread> callers;
    for (int caller = 0; caller < CALLERS; ++caller) {
      callers.emplace_back([caller, &problems] {
        host::EventLoop loop;
        problems[caller] = loop.run_until_complete(to_thread_round(caller, CALLS));
        loop.close();
      });
    }
  }
  for (int caller = 0; caller < CALLERS; ++caller) EXPECT_EQ(problems[caller], "") << "caller " << caller;
}

TEST(ToThread, WorksOnABareIoContextAndResumesOnItsThread) {
  boost::asio::io_context context;
  std::string outcome;
  auto body = [&]() -> host::Task<void> {
    const auto thread = std::this_thread::get_id();
    const auto worker = co_await host::to_thread([] { return std::this_thread::get_id(); });
    outcome = worker != thread && std::this_thread::get_id() == thread ? "ok" : "wrong thread";
    try {
      co_await host::to_thread([] { throw host::ValueError("from worker"); });
    } catch (const host::ValueError& e) {
      outcome += std::string(", ") + e.message().c_str();
    }
  };
  boost::asio::co_spawn(context, body(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  context.run();
  EXPECT_EQ(outcome, "ok, from worker");
}

using test_support::BusyWorkers;

host::Task<void> queued_call(std::shared_ptr<std::promise<void>> ran) {
  auto call = [ran] { ran->set_value(); };
  co_await host::to_thread(std::move(call));
}

host::Task<bool> cancel_queued_call(std::shared_ptr<std::promise<void>> ran) {
  auto handle = host::create_task(queued_call(ran));
  co_await test_support::settle();
  handle.cancel();
  co_return co_await test_support::ends_cancelled(handle);
}

// The call cannot start while every worker is busy: its caller is cancelled and released at
// once, its loop is destroyed, and the call still runs later without touching that loop.
TEST(ToThread, ACallerCancelledWhileItsCallIsQueuedIsReleasedAndTheCallRunsLater) {
  BusyWorkers busy;
  auto ran = std::make_shared<std::promise<void>>();
  auto ran_future = ran->get_future();
  {
    host::EventLoop loop;
    EXPECT_TRUE(loop.run_until_complete(cancel_queued_call(ran)));
    loop.close();
  }
  EXPECT_EQ(ran_future.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still queued";
  busy.release();
  ran_future.get();
}

// While a job is out, the loop waits awake for its end only after the handlers that were due:
// a task started before the call runs meanwhile, here the very task the job waits for.
host::Task<bool> job_waits_for_a_loop_task() {
  auto set_on_loop = std::make_shared<std::atomic<bool>>(false);
  host::TaskHandle<void> setter = host::create_task([](std::shared_ptr<std::atomic<bool>> flag) -> host::Task<void> {
    flag->store(true);
    co_return;
  }(set_on_loop));
  auto job = [set_on_loop] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!set_on_loop->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    return set_on_loop->load();
  };
  const bool seen = co_await host::to_thread(std::move(job));
  co_await setter.wait();
  co_return seen;
}

TEST(ToThread, TheLoopRunsItsDueTasksWhileAJobIsOut) {
  host::EventLoop loop;
  EXPECT_TRUE(loop.run_until_complete(job_waits_for_a_loop_task()));
  loop.close();
}

// Short jobs end within the loop's awake wait, long ones outlast it; either way every caller
// resumes with its own value, on its loop, and a hint before a call changes no outcome.
host::Task<std::string> short_and_long_jobs(int rounds) {
  std::string problems;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) host::expect_to_thread();
    const auto pause = std::chrono::microseconds(i % 3 == 0 ? 500 : i % 3 == 1 ? 20 : 0);
    auto job = [i, pause] {
      std::this_thread::sleep_for(pause);
      return i;
    };
    const int value = co_await host::to_thread(std::move(job));
    if (value != i) problems += "value " + std::to_string(value) + " for call " + std::to_string(i) + "; ";
  }
  co_return problems;
}

TEST(ToThread, ShortAndLongJobsAndHintsEachResumeWithTheirOwnValue) {
  std::vector<std::string> problems(3);
  {
    std::vector<std::jthread> callers;
    for (std::size_t caller = 0; caller < problems.size(); ++caller) {
      callers.emplace_back([caller, &problems] {
        host::EventLoop loop;
        problems[caller] = loop.run_until_complete(short_and_long_jobs(60));
        loop.close();
      });
    }
  }
  for (std::size_t caller = 0; caller < problems.size(); ++caller) EXPECT_EQ(problems[caller], "") << caller;
}

// A computation handed off while every worker of the blocking pool is busy (as when each waits
// on the loop that awaits the computation) runs on a pool of its own, and its caller resumes on
// its loop's thread with the value.
host::Task<std::string> compute_beside_busy_workers() {
  const auto caller = std::this_thread::get_id();
  auto job = [caller] { return std::this_thread::get_id() != caller; };
  const bool elsewhere = co_await host::to_compute_thread(std::move(job));
  std::string problems;
  if (!elsewhere) problems += "ran on the caller's thread; ";
  if (std::this_thread::get_id() != caller) problems += "resumed off the caller's thread; ";
  co_return problems;
}

// A caller cancelled while its computation runs is released at once; the computation runs on
// to its end, which nobody waits for.
host::Task<bool> cancel_running_computation(std::shared_future<void> release) {
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> running = started->get_future();
  auto computation = [started, release] {
    started->set_value();
    release.wait();
  };
  auto handle = host::create_task(host::to_compute_thread(std::move(computation)));
  co_await test_support::settle();
  running.wait();  // on the loop's thread: the computation runs on another
  handle.cancel();
  co_return co_await test_support::ends_cancelled(handle);
}

TEST(ToComputeThread, RunsWhileEveryBlockingWorkerIsBusyAndLetsACancelledCallerGo) {
  BusyWorkers busy;
  host::EventLoop loop;
  EXPECT_EQ(loop.run_until_complete(compute_beside_busy_workers()), "");

  std::promise<void> release;
  EXPECT_TRUE(loop.run_until_complete(cancel_running_computation(release.get_future().share())));
  release.set_value();  // the computation was still running: only its caller was let go
  loop.close();
}

}  // namespace
