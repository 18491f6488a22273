#include "host/event_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/sync.hpp"
#include "support/run_task.hpp"

using test_support::run_task;

namespace {

using ::testing::ElementsAre;

host::Task<int> answer() { co_return 42; }

host::Task<int> fail_with(std::string message) {
  co_await host::sleep(std::chrono::milliseconds(0));
  throw host::ValueError(message);
}

host::Task<void> append_on_loop(std::vector<std::string>& log, std::string entry, host::EventLoop* expected) {
  co_await host::sleep(std::chrono::milliseconds(0));
  log.push_back(host::current_loop() == expected ? entry : entry + " (wrong loop)");
}

// What a clean-up family does when installed: restore the saved close, run its work on the
// stopped loop, then call the saved close.
host::EventLoop::CloseFn make_wrapper(host::EventLoop& loop, std::vector<std::string>& log, std::string name) {
  auto saved = loop.get_close();
  return [&loop, &log, name, saved] {
    loop.set_close(saved);
    if (loop.is_running()) {
      log.push_back(name + " skipped");
      saved();
      return;
    }
    loop.run_until_complete(append_on_loop(log, name + " cleanup", &loop));
    saved();
  };
}

TEST(EventLoop, RunUntilCompleteReturnsTheValueAndRethrowsTheError) {
  host::EventLoop loop;
  EXPECT_EQ(loop.run_until_complete(answer()), 42);
  try {
    loop.run_until_complete(fail_with("bad input"));
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "bad input");
  }
  EXPECT_FALSE(loop.is_running());
  EXPECT_EQ(host::current_loop(), nullptr);
  // The loop is reusable after an error.
  EXPECT_EQ(loop.run_until_complete(answer()), 42);
}

TEST(EventLoop, IsRunningAndCurrentLoopHoldOnlyDuringARun) {
  host::EventLoop loop;
  EXPECT_FALSE(loop.is_running());
  auto probe = [](host::EventLoop* loop) -> host::Task<bool> {
    co_return loop->is_running() && host::current_loop() == loop;
  };
  EXPECT_TRUE(loop.run_until_complete(probe(&loop)));
  EXPECT_FALSE(loop.is_running());
  EXPECT_EQ(host::current_loop(), nullptr);
}

host::Task<void> run_nested(host::EventLoop* loop) { loop->run_until_complete(answer()); co_return; }

host::Task<void> run_other(host::EventLoop* other) {
  other->run_until_complete(answer());
  co_return;
}

TEST(EventLoop, RefusesToRunWhenClosedRunningOrAnotherLoopRunsOnTheThread) {
  struct Case {
    const char* name;
    std::function<void(host::EventLoop&, host::EventLoop&)> act;
    const char* message;
  };
  const Case cases[] = {
      {"closed", [](host::EventLoop& loop, host::EventLoop&) {
         loop.close();
         loop.run_until_complete(answer());
       }, "Event loop is closed"},
      {"closed run_forever", [](host::EventLoop& loop, host::EventLoop&) {
         loop.close();
         loop.run_forever();
       }, "Event loop is closed"},
      {"already running", [](host::EventLoop& loop, host::EventLoop&) {
         loop.run_until_complete(run_nested(&loop));
       }, "This event loop is already running"},
      {"another loop", [](host::EventLoop& loop, host::EventLoop& other) {
         loop.run_until_complete(run_other(&other));
       }, "Cannot run the event loop while another loop is running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::EventLoop loop, other;
    try {
      c.act(loop, other);
      ADD_FAILURE() << "expected RuntimeError";
    } catch (const host::RuntimeError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_FALSE(loop.is_running());
  }
}

TEST(EventLoop, CurrentLoopIsPerThreadSoLoopsOnOtherThreadsNest) {
  host::EventLoop outer;
  auto body = [](host::EventLoop* outer) -> host::Task<bool> {
    // A second loop on a worker thread, while this one runs here.
    bool inner_ok = co_await host::to_thread([] {
      host::EventLoop inner;
      auto probe = [](host::EventLoop* inner) -> host::Task<bool> {
        co_return host::current_loop() == inner;
      };
      bool ok = inner.run_until_complete(probe(&inner));
      inner.close();
      return ok && host::current_loop() == nullptr;
    });
    co_return inner_ok && host::current_loop() == outer;
  };
  EXPECT_TRUE(outer.run_until_complete(body(&outer)));
}

TEST(EventLoop, OwnCloseIsIdempotentAndRefusedWhileRunning) {
  host::EventLoop loop;
  auto close_inside = [](host::EventLoop* loop) -> host::Task<void> {
    loop->close();
    co_return;
  };
  try {
    loop.run_until_complete(close_inside(&loop));
    FAIL() << "expected RuntimeError";
  } catch (const host::RuntimeError& e) {
    EXPECT_EQ(e.message(), "Cannot close a running event loop");
  }
  EXPECT_FALSE(loop.is_closed());
  loop.close();
  EXPECT_TRUE(loop.is_closed());
  loop.close();
  EXPECT_TRUE(loop.is_closed());
}

TEST(EventLoop, ReplacedCloseRunsItsCleanUpOnTheStoppedLoopThenTheSavedClose) {
  host::EventLoop loop;
  std::vector<std::string> log;
  loop.set_close(make_wrapper(loop, log, "first"));
  loop.set_close(make_wrapper(loop, log, "second"));  // wraps the first

  loop.close();

  // The later wrapper runs first; each ran its work on this loop before the close below it.
  EXPECT_THAT(log, ElementsAre("second cleanup", "first cleanup"));
  EXPECT_TRUE(loop.is_closed());
  // Each wrapper put back what it found: the loop's own close is current again.
  loop.close();
  EXPECT_EQ(log.size(), 2u);
}

TEST(EventLoop, ReplacedCloseOnARunningLoopSkipsItsWorkAndTheOwnCloseRaises) {
  host::EventLoop loop;
  std::vector<std::string> log;
  loop.set_close(make_wrapper(loop, log, "family"));
  auto close_inside = [](host::EventLoop* loop) -> host::Task<void> {
    loop->close();
    co_return;
  };
  EXPECT_THROW(loop.run_until_complete(close_inside(&loop)), host::RuntimeError);
  EXPECT_THAT(log, ElementsAre("family skipped"));
  EXPECT_FALSE(loop.is_closed());
  loop.close();  // now the loop's own close, directly
  EXPECT_TRUE(loop.is_closed());
  EXPECT_EQ(log.size(), 1u);
}

// A loop's owner closes it on every path: after a value, and when an error escapes its work;
// the work's error wins over one of the close.
TEST(RunThenClose, ClosesTheLoopOnceWhateverEndsTheWork) {
  struct Case {
    const char* name;
    bool work_fails;
    bool close_fails;
    const char* raised;  // the message that escapes, or nullptr
  };
  const Case cases[] = {
      {"value", false, false, nullptr},
      {"work error", true, false, "work failed"},
      {"work and close errors", true, true, "work failed"},
      {"close error", false, true, "close failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::EventLoop loop;
    int hooks = 0;
    auto saved = loop.get_close();
    loop.set_close([&loop, &hooks, saved, c] {
      loop.set_close(saved);
      ++hooks;
      saved();
      if (c.close_fails) throw host::RuntimeError("close failed");
    });
    std::string raised;
    int value = 0;
    try {
      value = host::run_then_close(loop, [&] {
        const int answered = loop.run_until_complete(answer());
        if (c.work_fails) throw host::ValueError("work failed");
        return answered;
      });
    } catch (const host::BaseException& e) {
      raised = e.message();
    }
    EXPECT_EQ(hooks, 1);
    EXPECT_TRUE(loop.is_closed());
    EXPECT_EQ(raised, c.raised ? c.raised : "");
    EXPECT_EQ(value, c.raised ? 0 : 42);
  }
}

// A LoopRef names its loop only: never another loop, not even one made later at the same
// address once the first is gone; it is open until the loop is closed or destroyed.
TEST(LoopRef, NamesItsLoopUntilClosedOrGoneAndNeverALaterOne) {
  EXPECT_FALSE(host::LoopRef().open());

  auto first = std::make_unique<host::EventLoop>();
  host::EventLoop other;
  const host::LoopRef ref(*first);
  EXPECT_TRUE(ref.open());
  EXPECT_TRUE(ref.refers_to(*first));
  EXPECT_FALSE(ref.refers_to(other));
  EXPECT_FALSE(host::LoopRef().refers_to(*first));

  first->close();
  EXPECT_FALSE(ref.open());
  EXPECT_TRUE(ref.refers_to(*first));

  const host::LoopRef before_gone(*first);
  first.reset();
  EXPECT_FALSE(before_gone.open());
  for (int i = 0; i < 8; ++i) {
    host::EventLoop later;  // often at the address the first had
    EXPECT_FALSE(before_gone.refers_to(later));
    EXPECT_FALSE(before_gone.open());
  }

  // Readable from another thread while the loop runs.
  std::thread reader;
  other.run_until_complete([&]() -> host::Task<void> {
    const host::LoopRef running(*host::current_loop());
    std::promise<bool> seen;
    reader = std::thread([&] { seen.set_value(running.open()); });
    EXPECT_TRUE(seen.get_future().get());
    co_return;
  }());
  reader.join();
}

TEST(EventLoop, AttributesAreAbsentUntilSetAndGoneWhenRemoved) {
  host::EventLoop loop;
  EXPECT_EQ(loop.get_attribute("patched"), nullptr);
  loop.set_attribute("patched", true);
  loop.set_attribute("callbacks", std::vector<int>{1});
  ASSERT_NE(loop.get_attribute("patched"), nullptr);
  EXPECT_TRUE(std::any_cast<bool>(*loop.get_attribute("patched")));
  // The list is kept by identity: changes through the pointer stay.
  std::any_cast<std::vector<int>&>(*loop.get_attribute("callbacks")).push_back(2);
  EXPECT_EQ(std::any_cast<std::vector<int>>(*loop.get_attribute("callbacks")), (std::vector<int>{1, 2}));
  loop.set_attribute("patched", false);
  EXPECT_FALSE(std::any_cast<bool>(*loop.get_attribute("patched")));
  loop.remove_attribute("patched");
  EXPECT_EQ(loop.get_attribute("patched"), nullptr);
  loop.remove_attribute("never set");
}

host::Task<void> stop_loop(host::EventLoop* loop) {
  loop->stop();
  host::Event never;
  co_await never.wait();
}

TEST(EventLoop, StopBeforeTheTaskEndsFailsTheRunAndTheTaskStaysPending) {
  host::EventLoop loop;
  try {
    loop.run_until_complete(stop_loop(&loop));
    FAIL() << "expected RuntimeError";
  } catch (const host::RuntimeError& e) {
    EXPECT_EQ(e.message(), "Event loop stopped before Future completed.");
  }
  EXPECT_FALSE(loop.is_running());
  // The stop ended that run only.
  EXPECT_EQ(loop.run_until_complete(answer()), 42);
}

host::Task<void> set_later(bool* flag) {
  co_await host::sleep(std::chrono::milliseconds(0));
  *flag = true;
}

host::Task<host::TaskHandle<void>> start_background(bool* flag) {
  co_return host::create_task(set_later(flag));
}

host::Task<void> await_handle(host::TaskHandle<void> handle) { co_await handle.wait(); }

TEST(EventLoop, TasksLeftPendingByOneRunContinueInTheNext) {
  host::EventLoop loop;
  bool flag = false;
  auto handle = loop.run_until_complete(start_background(&flag));
  EXPECT_FALSE(handle.done());
  loop.run_until_complete(await_handle(handle));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(handle.done());
}

host::Task<int> fail_unawaited() {
  static_cast<void>(host::create_task(fail_with("nobody waits")));
  co_await host::sleep(std::chrono::milliseconds(1));
  co_return 7;
}

TEST(EventLoop, AnUnawaitedFailingTaskDoesNotDisturbTheLoop) {
  EXPECT_EQ(run_task(fail_unawaited()), 7);
}

TEST(EventLoop, CreateTaskOutsideARunningLoopRaises) {
  try {
    host::create_task(answer());
    FAIL() << "expected RuntimeError";
  } catch (const host::RuntimeError& e) {
    EXPECT_EQ(e.message(), "no running event loop");
  }
  host::EventLoop loop;
  loop.close();
  EXPECT_THROW(loop.create_task(answer()), host::RuntimeError);
}

host::Task<std::thread::id> loop_thread_id() { co_return std::this_thread::get_id(); }

TEST(EventLoop, SubmitRunsTasksOnABackgroundLoopUntilStop) {
  host::EventLoop loop;
  std::promise<void> started;
  std::thread runner([&] {
    started.set_value();
    loop.run_forever();
  });
  started.get_future().wait();

  auto where = loop.submit(loop_thread_id());
  auto value = loop.submit(answer());
  auto failure = loop.submit(fail_with("remote"));
  EXPECT_EQ(where.get(), runner.get_id());
  EXPECT_EQ(value.get(), 42);
  try {
    failure.get();
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "remote");
  }

  loop.stop();
  runner.join();
  EXPECT_FALSE(loop.is_running());
  loop.close();
  EXPECT_THROW(loop.submit(answer()), host::RuntimeError);
}

// The reader of a submitted task's error is the one that releases it. Each hand-over of an
// error through std::promise was reported by ThreadSanitizer as a race on the exception object
// (in about one run in three of the test above); two hundred of them make a regression certain.
TEST(EventLoop, ErrorsOfSubmittedTasksAreReleasedByTheirReader) {
  host::EventLoop loop;
  std::thread runner([&] { loop.run_forever(); });
  for (int i = 0; i < 200; ++i) {
    host::Future<int> failure = loop.submit(fail_with("remote " + std::to_string(i)));
    try {
      failure.get();
      FAIL() << "expected ValueError";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "remote " + std::to_string(i));
    }
    EXPECT_FALSE(failure.valid());
  }
  loop.stop();
  runner.join();
  loop.close();
}

// The outcome changes hands once: reading it again, or waiting on a future that never had one,
// is the caller's slip, named as such rather than read through an empty state.
TEST(EventLoop, AFutureReadTwiceOrNeverGivenOneNamesTheMisuse) {
  host::EventLoop loop;
  std::thread runner([&] { loop.run_forever(); });
  host::Future<int> answered = loop.submit(answer());
  const int first = answered.get();
  EXPECT_EQ(first, 42);
  host::Future<int> never_given;
  const std::pair<const char*, std::function<void()>> misuses[] = {
      {"get", [&] { (void)answered.get(); }},
      {"wait", [&] { answered.wait(); }},
      {"get", [&] { (void)never_given.get(); }},
  };
  for (const auto& [operation, misuse] : misuses) {
    SCOPED_TRACE(operation);
    try {
      misuse();
      ADD_FAILURE() << "expected RuntimeError";
    } catch (const host::RuntimeError& e) {
      EXPECT_NE(e.message().find(std::string("host::Future::") + operation + "() on a future holding no outcome"),
                std::string::npos)
          << e.message();
      EXPECT_NE(e.message().find("keep the value of the first get()"), std::string::npos) << e.message();
    }
  }
  loop.stop();
  runner.join();
  loop.close();
}

TEST(EventLoop, ASubmittedTaskStillPendingWhenTheLoopGoesBreaksItsFuture) {
  host::Future<int> pending;
  {
    host::EventLoop loop;
    pending = loop.submit(answer());
  }
  EXPECT_THROW(pending.get(), std::future_error);
}

// Components may own events, locks and task handles that outlive the loop their waiters ran on.
struct LongLived {
  host::Event event;
  host::AsyncLock lock;
  host::AsyncLock::Guard held;
  host::TaskHandle<void> sleeper;
  host::TaskHandle<void> event_waiter;
};

host::Task<void> wait_event(host::Event& event) { co_await event.wait(); }
host::Task<void> take_lock(host::AsyncLock& lock) { auto guard = co_await lock.acquire(); }
host::Task<void> join_task(host::TaskHandle<void> handle) { co_await handle.wait(); }

host::Task<void> block_on_worker(std::shared_future<void> release, std::promise<void>* ended) {
  auto call = [release, ended] {
    release.wait();
    ended->set_value();
  };
  co_await host::to_thread(std::move(call));
}

host::Task<void> leave_work_pending(LongLived& owner, std::shared_future<void> release,
                                    std::promise<void>* ended) {
  owner.held = co_await owner.lock.acquire();
  owner.sleeper = host::create_task(host::sleep(std::chrono::hours(1)));
  owner.event_waiter = host::create_task(wait_event(owner.event));
  static_cast<void>(host::create_task(take_lock(owner.lock)));
  static_cast<void>(host::create_task(join_task(owner.sleeper)));
  static_cast<void>(host::create_task(block_on_worker(release, ended)));
  co_await host::sleep(std::chrono::milliseconds(0));
  co_await host::sleep(std::chrono::milliseconds(0));
}

TEST(EventLoop, DestroyingALoopWithPendingTasksLeavesLongLivedObjectsUsable) {
  LongLived owner;
  std::promise<void> release;
  std::promise<void> ended;
  run_task(leave_work_pending(owner, release.get_future().share(), &ended));
  // The loop is gone with every pending task; what outlives it still works.
  EXPECT_TRUE(owner.sleeper.done());
  EXPECT_FALSE(owner.sleeper.cancel());
  owner.event.set();
  owner.held.release();
  EXPECT_FALSE(owner.lock.locked());
  // A worker call that ends after its loop is gone finds nothing to resume.
  release.set_value();
  ended.get_future().wait();
  // The objects serve a new loop.
  auto reuse = [](LongLived* owner) -> host::Task<bool> {
    auto guard = co_await owner->lock.acquire();
    co_await owner->event.wait();
    co_return owner->lock.locked();
  };
  EXPECT_TRUE(run_task(reuse(&owner)));
}

}  // namespace
