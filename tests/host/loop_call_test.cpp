// call_on_loop: a blocking wait for a task on another thread's loop. Its value or error comes
// back; a caller that gives up first has its task cancelled, and ended, before it raises, so
// nothing the task holds outlives the call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/loop_call.hpp"
#include "host/task.hpp"

namespace loop_call_test {
namespace {

struct GaveUp {};

// A loop running on a thread of its own for the test's length.
class LoopThread : public ::testing::Test {
 protected:
  LoopThread() {
    thread = std::thread([this] { host::run_then_close(loop, [this] { loop.run_forever(); }); });
  }
  ~LoopThread() override {
    loop.stop();
    thread.join();
  }
  host::EventLoop loop;
  std::thread thread;
};

// Sets `ended` when its frame goes, however the task ends.
struct EndMark {
  std::shared_ptr<std::atomic<bool>> ended;
  ~EndMark() { ended->store(true); }
};

host::Task<int> held(std::shared_ptr<std::promise<void>> started, std::shared_ptr<std::atomic<bool>> ended) {
  EndMark mark{std::move(ended)};
  started->set_value();
  co_await host::sleep(std::chrono::hours(1));
  co_return 1;
}

host::Task<int> answer(int value) { co_return value; }

host::Task<int> failing() {
  throw host::ValueError("no");
  co_return 0;
}

TEST_F(LoopThread, AnswersTheTasksValueOrError) {
  std::stop_source never;
  EXPECT_EQ(host::call_on_loop(loop, answer(7), never.get_token(), [] { throw GaveUp(); }), 7);
  EXPECT_THROW(host::call_on_loop(loop, failing(), never.get_token(), [] { throw GaveUp(); }), host::ValueError);
}

// The stop comes while the task waits: the task is ended by the time the call raises.
TEST_F(LoopThread, AGivenUpCallEndsItsTaskBeforeItRaises) {
  std::stop_source stop;
  auto started = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::future<void> running = started->get_future();
  std::jthread stopper([&] {
    running.wait();
    stop.request_stop();
  });
  EXPECT_THROW(host::call_on_loop(loop, held(started, ended), stop.get_token(), [] { throw GaveUp(); }), GaveUp);
  EXPECT_TRUE(ended->load());
}

// Given up before it was sent: the task never starts.
TEST_F(LoopThread, ACallGivenUpBeforehandNeverStartsItsTask) {
  std::stop_source stop;
  stop.request_stop();
  auto started = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::future<void> running = started->get_future();
  EXPECT_THROW(host::call_on_loop(loop, held(started, ended), stop.get_token(), [] { throw GaveUp(); }), GaveUp);
  EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

}  // namespace
}  // namespace loop_call_test
