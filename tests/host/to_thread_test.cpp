// host::to_thread over the worker pool: results come back to the caller's loop in order, a
// cancelled caller is released whether its call is queued or running, and a call that ends
// after its loop is gone touches nothing of it.
#include <gtest/gtest.h>

#include <atomic>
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

// Holds every worker of the process-wide pool in a detached job until release().
class BusyWorkers {
 public:
  BusyWorkers() {
    const std::size_t count = host::detail::worker_pool().max_threads();
    for (std::size_t i = 0; i < count; ++i) {
      host::run_detached_in_thread([this] {
        std::unique_lock lock(mutex_);
        ++busy_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      });
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return busy_ == count; });
  }
  ~BusyWorkers() { release(); }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }
    host::wait_for_detached_jobs();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t busy_ = 0;
  bool released_ = false;
};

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

}  // namespace
