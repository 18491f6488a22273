/*
 * Runs coroutine scenarios against the host's task functions: creating and cancelling tasks,
 * gather, wait_for, shield, sleep, and work handed to threads. A scenario is a host::Task that a
 * TEST body drives to its end with run_task, which supplies the loop its awaits need. Helper
 * coroutines park on a host::Event or a sleep and write what happened into vectors and flags the
 * scenario owns and passes by reference, so those locals must outlive the tasks. The typical order
 * is create_task, settle() so the task reaches its suspension point, then a cancel or an event,
 * then a wait on the handle before the record is compared.
 */
#include "host/async.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "host/cancellation.hpp"
#include "host/errors.hpp"
#include "host/sync.hpp"
#include "support/run_task.hpp"
#include "support/settle.hpp"

using test_support::run_task;

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using test_support::settle;

// The push comes after the wait, so `finished` records the order of completion, whatever order the
// caller collects the values in. A cancelled wait leaves no entry.
host::Task<int> value_after(host::Event& go, int value, std::vector<int>& finished) {
  co_await go.wait();
  finished.push_back(value);
  co_return value;
}

// The message is taken by value so that the coroutine frame owns it: callers pass literals, and
// the temporary string made from one would be gone by the time the event is set.
host::Task<int> fail_after(host::Event& go, std::string message) {
  co_await go.wait();
  throw host::ValueError(message);
}

// Waits forever; records how it ended and passes the cancellation on.
host::Task<int> wait_forever(std::vector<std::string>& seen) {
  // The event is local and nothing sets it, so cancellation is the expected way out; "woken" in
  // the record would mean the wait returned by itself.
  host::Event never;
  std::exception_ptr error;
  try {
    co_await never.wait();
  } catch (const host::CancelledError&) {
    error = std::current_exception();
  }
  seen.push_back(error ? "cancelled" : "woken");
  // Rethrowing after the entry is made lets the task still end as cancelled. If it returned 0
  // instead, awaiters would see an ordinary result.
  if (error) std::rethrow_exception(error);
  co_return 0;
}

// A task that ended with an ordinary exception also reads as "done"; only cancellation is told
// apart.
template <class T>
std::string outcome_of(host::TaskHandle<T>& handle) {
  if (!handle.done()) return "pending";
  if (handle.cancelled()) return "cancelled";
  return "done";
}

// ---- create_task and cancellation ---------------------------------------------------------

host::Task<void> mark(bool& ran) {
  ran = true;
  co_return;
}

host::Task<void> create_task_starts_on_the_next_turn() {
  bool ran = false;
  auto handle = host::create_task(mark(ran));
  // Nothing has suspended since create_task, so a flag already set here would mean the body ran
  // inside the call.
  EXPECT_FALSE(ran);
  co_await handle.wait();
  EXPECT_TRUE(ran);

  bool never_ran = false;
  auto cancelled = host::create_task(mark(never_ran));
  // The cancel comes before the loop gets a turn, so the body must not begin at all. The call
  // returns true because the task was still pending; the repeat below, once it has ended, returns
  // false.
  EXPECT_TRUE(cancelled.cancel());
  co_await settle();
  EXPECT_FALSE(never_ran);
  EXPECT_EQ(outcome_of(cancelled), "cancelled");
  EXPECT_FALSE(cancelled.cancel());
}

TEST(CreateTask, StartsOnTheNextTurnAndNeverRunsWhenCancelledFirst) {
  run_task(create_task_starts_on_the_next_turn());
}

host::Task<void> cancel_reaches_the_suspension_point() {
  std::vector<std::string> seen;
  auto handle = host::create_task(wait_forever(seen));
  // Lets the task run up to its wait. Without this the cancel would arrive before the body began,
  // and `seen` would stay empty.
  co_await settle();
  EXPECT_TRUE(handle.cancel());
  EXPECT_THROW(co_await handle.wait(), host::CancelledError);
  EXPECT_THAT(seen, ElementsAre("cancelled"));
}

TEST(CreateTask, CancelRaisesCancelledErrorWhereTheTaskWaits) {
  run_task(cancel_reaches_the_suspension_point());
}

// The handle is a copy that refers to the same task, so the caller can go on to cancel that task
// through its own handle.
host::Task<void> swallow_in_exception_handler(host::TaskHandle<int> handle, bool& swallowed) {
  try {
    co_await handle.wait();
  } catch (const host::Exception&) {
    swallowed = true;
  }
}

host::Task<void> ordinary_catch_does_not_stop_cancellation() {
  std::vector<std::string> seen;
  bool swallowed = false;
  auto inner = host::create_task(wait_forever(seen));
  auto outer = host::create_task(swallow_in_exception_handler(inner, swallowed));
  co_await settle();
  // Cancels the awaited task, not the awaiter. The error reaches `outer` through its wait on the
  // handle, passes the host::Exception handler unmatched, and ends `outer` as cancelled too.
  inner.cancel();
  EXPECT_THROW(co_await outer.wait(), host::CancelledError);
  EXPECT_FALSE(swallowed);
}

TEST(CreateTask, ACatchOfTheOrdinaryFamilyDoesNotCatchCancellation) {
  static_assert(!std::is_base_of_v<host::Exception, host::CancelledError>);
  run_task(ordinary_catch_does_not_stop_cancellation());
}

host::Task<int> cancelled_then_carries_on(std::vector<std::string>& seen, host::Event& resume) {
  std::exception_ptr error;
  try {
    co_await host::sleep(1h);
  } catch (const host::CancelledError&) {
    // The error is only kept here, because C++ forbids co_await inside a catch handler and the
    // coroutine has to await again.
    error = std::current_exception();
  }
  seen.push_back(error ? "cancelled" : "slept");
  // The request was consumed: awaiting again works, as after a caught asyncio cancellation.
  co_await resume.wait();
  co_await host::sleep(0ms);
  co_return 5;
}

host::Task<void> cancellation_is_delivered_once() {
  std::vector<std::string> seen;
  host::Event resume;
  auto handle = host::create_task(cancelled_then_carries_on(seen, resume));
  co_await settle();
  handle.cancel();
  // Gives the task time to catch the cancellation and park on `resume`. A second delivery would
  // throw out of that wait, and the handle would raise instead of yielding 5.
  co_await settle();
  resume.set();
  EXPECT_EQ(co_await handle.wait(), 5);
  EXPECT_THAT(seen, ElementsAre("cancelled"));
}

TEST(CreateTask, ACaughtCancellationIsDeliveredOnceAndTheTaskMayAwaitAgain) {
  run_task(cancellation_is_delivered_once());
}

host::Task<void> await_and_record(host::TaskHandle<int> handle, std::vector<std::string>& seen) {
  std::exception_ptr error;
  try {
    co_await handle.wait();
  } catch (const host::CancelledError&) {
    error = std::current_exception();
  }
  seen.push_back(error ? "awaiter cancelled" : "awaiter done");
}

host::Task<void> cancelling_the_awaiter_cancels_the_awaited() {
  std::vector<std::string> seen;
  auto inner = host::create_task(wait_forever(seen));
  auto outer = host::create_task(await_and_record(inner, seen));
  co_await settle();
  // The request passes through `outer` into the task it awaits. `inner` records and rethrows
  // first, and only then does `outer` see the error, hence the order expected below.
  outer.cancel();
  // Does not throw, since await_and_record swallows the cancellation and returns normally.
  co_await outer.wait();
  EXPECT_THAT(seen, ElementsAre("cancelled", "awaiter cancelled"));
  EXPECT_EQ(outcome_of(inner), "cancelled");
}

TEST(CreateTask, CancellingTheAwaiterCancelsTheAwaitedTaskLikeAsyncio) {
  run_task(cancelling_the_awaiter_cancels_the_awaited());
}

// Awaits Asio directly, with no host function in between, so cancelling it surfaces as a boost
// system_error that has to be translated before the handle reports it.
host::Task<void> raw_timer_wait(bool& started) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
  started = true;
  co_await timer.async_wait(boost::asio::use_awaitable);
}

host::Task<void> raw_asio_abort_becomes_cancelled_error() {
  bool started = false;
  auto handle = host::create_task(raw_timer_wait(started));
  co_await settle();
  EXPECT_TRUE(started);
  handle.cancel();
  EXPECT_THROW(co_await handle.wait(), host::CancelledError);
}

TEST(Cancellation, AnAbortedAsioOperationEndsTheTaskWithCancelledError) {
  run_task(raw_asio_abort_becomes_cancelled_error());
}

TEST(Cancellation, TranslationTurnsOnlyAbortedOperationsIntoCancelledError) {
  auto aborted = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  auto refused = std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_refused));
  EXPECT_TRUE(host::is_operation_aborted(boost::asio::error::operation_aborted));
  EXPECT_FALSE(host::is_operation_aborted(boost::asio::error::eof));
  EXPECT_THROW(host::rethrow_as_cancelled_if_aborted(aborted), host::CancelledError);
  // This function throws in either case: an aborted operation as CancelledError, another error as
  // it was.
  EXPECT_THROW(host::rethrow_as_cancelled_if_aborted(refused), boost::system::system_error);
  EXPECT_EQ(host::translate_cancellation(nullptr), nullptr);
  // Equal exception_ptrs refer to the same exception object, so this shows that the error is
  // passed through and not rebuilt. A null pointer likewise stays null.
  EXPECT_EQ(host::translate_cancellation(refused), refused);
}

// ---- gather ------------------------------------------------------------------------------

host::Task<void> gather_keeps_input_order() {
  std::vector<int> finished;
  std::vector<host::Task<int>> tasks;
  host::Event first, second, third;
  // The tasks with values 1, 2, 3 wait on third, first, second. Setting first, second, third in
  // turn therefore finishes them as 2, 3, 1, while the result must still read 1, 2, 3.
  tasks.push_back(value_after(third, 1, finished));
  tasks.push_back(value_after(first, 2, finished));
  tasks.push_back(value_after(second, 3, finished));
  auto handle = host::create_task(host::gather(std::move(tasks)));
  co_await settle();
  first.set();
  // Lets the released task finish before the next event is set; otherwise the completion order
  // would be left to scheduling.
  co_await settle();
  second.set();
  co_await settle();
  third.set();
  EXPECT_THAT(co_await handle.wait(), ElementsAre(1, 2, 3));
  EXPECT_THAT(finished, ElementsAre(2, 3, 1));
  // With no task to wait for, gather must return an empty vector and not hang.
  EXPECT_TRUE((co_await host::gather(std::vector<host::Task<int>>{})).empty());
}

TEST(Gather, ReturnsValuesInInputOrder) { run_task(gather_keeps_input_order()); }

host::Task<void> gather_waits_for_all_and_raises_the_first_error() {
  host::Event go_a, go_b, go_sibling;
  std::vector<int> finished;
  std::vector<host::Task<int>> tasks;
  tasks.push_back(fail_after(go_a, "a"));
  tasks.push_back(fail_after(go_b, "b"));
  tasks.push_back(value_after(go_sibling, 3, finished));
  auto handle = host::create_task(host::gather(std::move(tasks)));
  co_await settle();
  go_b.set();  // b fails first although it comes second in the input
  co_await settle();
  // "a" fails second, so its error is not the one raised, although it stands first in the input.
  go_a.set();
  co_await settle();
  EXPECT_FALSE(handle.done()) << "gather must wait for every task";
  go_sibling.set();
  try {
    co_await handle.wait();
    ADD_FAILURE() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "b");
  }
  // The sibling was not cancelled by the failures: it ran to its end.
  EXPECT_THAT(finished, ElementsAre(3));
}

TEST(Gather, NeverCancelsSiblingsAndRaisesTheFirstErrorInCompletionOrder) {
  run_task(gather_waits_for_all_and_raises_the_first_error());
}

host::Task<void> flag_when_done(host::Event& go, bool& done) {
  co_await go.wait();
  done = true;
}

host::Task<void> gather_of_mixed_kinds() {
  host::Event go;
  // Set in advance and never cleared, so every wait on it below passes, including those of the
  // second gather.
  go.set();
  bool done = false;
  std::vector<int> finished;
  // A void task contributes a std::monostate, which keeps each result at the position of its
  // argument.
  auto [number, nothing, text] =
      co_await host::gather(value_after(go, 4, finished), flag_when_done(go, done),
                            [](host::Event& go) -> host::Task<std::string> {
                              // `go` comes in as a parameter because a coroutine frame holds its
                              // parameters, while captures would live in the lambda object.
                              co_await go.wait();
                              co_return "text";
                            }(go));
  EXPECT_EQ(number, 4);
  EXPECT_EQ(nothing, std::monostate{});
  EXPECT_EQ(text, "text");
  EXPECT_TRUE(done);

  std::vector<host::Task<void>> voids;
  bool a = false, b = false;
  voids.push_back(flag_when_done(go, a));
  voids.push_back(flag_when_done(go, b));
  co_await host::gather(std::move(voids));
  EXPECT_TRUE(a && b);
}

TEST(Gather, HeterogeneousAndVoidFormsWaitForEveryTask) { run_task(gather_of_mixed_kinds()); }

host::Task<void> cancelling_gather_cancels_every_task() {
  std::vector<std::string> seen;
  std::vector<host::Task<int>> tasks;
  tasks.push_back(wait_forever(seen));
  tasks.push_back(wait_forever(seen));
  auto handle = host::create_task(host::gather(std::move(tasks)));
  // Both tasks must be parked on their events first, or they would have nothing to record when
  // cancelled.
  co_await settle();
  handle.cancel();
  EXPECT_THROW(co_await handle.wait(), host::CancelledError);
  EXPECT_THAT(seen, ElementsAre("cancelled", "cancelled"));
}

TEST(Gather, CancellingTheAwaiterCancelsEveryTask) { run_task(cancelling_gather_cancels_every_task()); }

// ---- wait_for and shield -----------------------------------------------------------------

host::Task<void> wait_for_times_out_and_cancels() {
  std::vector<std::string> seen;
  try {
    co_await host::wait_for(wait_forever(seen), 10ms);
    ADD_FAILURE() << "expected TimeoutError";
  } catch (const host::TimeoutError& e) {
    EXPECT_EQ(e.class_name(), "TimeoutError");
    // The timeout carries the slow task's own CancelledError as its cause.
    EXPECT_THROW(std::rethrow_exception(e.cause()), host::CancelledError);
  }
  // The slow task observed the cancellation and had ended before wait_for raised.
  EXPECT_THAT(seen, ElementsAre("cancelled"));

  host::Event go;
  // With the event already set, both calls below end long before the hour: the value comes back as
  // it is, and the task's own error is raised unchanged, not as a TimeoutError.
  go.set();
  std::vector<int> finished;
  EXPECT_EQ(co_await host::wait_for(value_after(go, 9, finished), 1h), 9);
  try {
    co_await host::wait_for(fail_after(go, "fast failure"), 1h);
    ADD_FAILURE() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "fast failure");
  }
}

TEST(WaitFor, CancelsTheSlowTaskWaitsForItAndRaisesTimeoutError) {
  run_task(wait_for_times_out_and_cancels());
}

// Turns a cancellation into a normal return. Its caller never sets `release`, so the 1ms limit
// expires, wait_for cancels the task, the task returns 11, and wait_for hands on that 11 without
// raising.
host::Task<int> ignore_cancellation(host::Event& release) {
  try {
    co_await release.wait();
  } catch (const host::CancelledError&) {
  }
  co_return 11;
}

host::Task<void> wait_for_returns_what_a_stubborn_task_returns() {
  host::Event release;
  EXPECT_EQ(co_await host::wait_for(ignore_cancellation(release), 1ms), 11);
}

TEST(WaitFor, ATaskThatSwallowsTheCancellationEndsWaitForWithItsValue) {
  run_task(wait_for_returns_what_a_stubborn_task_returns());
}

// This task outlives the coroutine that shields it, so both references must belong to a scope
// further out, here the scenario's.
host::Task<int> finish_when_released(host::Event& release, std::vector<std::string>& seen) {
  co_await release.wait();
  seen.push_back("inner finished");
  co_return 8;
}

host::Task<void> shield_inner(host::Event& release, std::vector<std::string>& seen) {
  std::exception_ptr error;
  try {
    co_await host::shield(finish_when_released(release, seen));
  } catch (const host::CancelledError&) {
    error = std::current_exception();
  }
  seen.push_back(error ? "outer cancelled" : "outer finished");
}

host::Task<void> shield_keeps_the_inner_task_running() {
  host::Event release;
  std::vector<std::string> seen;
  auto outer = host::create_task(shield_inner(release, seen));
  co_await settle();
  outer.cancel();
  co_await outer.wait();
  EXPECT_THAT(seen, ElementsAre("outer cancelled"));
  release.set();
  // Nobody awaits the inner task any more, so this turn of the loop is what lets it finish while
  // `release` and `seen` still exist.
  co_await settle();
  EXPECT_THAT(seen, ElementsAre("outer cancelled", "inner finished"));
}

TEST(Shield, TheInnerTaskRunsOnWhenTheAwaiterIsCancelled) {
  run_task(shield_keeps_the_inner_task_running());
}

// ---- sleep and to_thread -----------------------------------------------------------------

host::Task<void> sleep_is_cancellable() {
  auto handle = host::create_task(host::sleep(1h));
  co_await settle();
  handle.cancel();
  EXPECT_THROW(co_await handle.wait(), host::CancelledError);
  // A pathological delay does not wrap around into the past.
  auto forever = host::create_task(host::sleep(std::chrono::steady_clock::duration::max()));
  co_await settle();
  EXPECT_FALSE(forever.done());
  forever.cancel();
  EXPECT_THROW(co_await forever.wait(), host::CancelledError);
}

TEST(Sleep, IsCancellable) { run_task(sleep_is_cancellable()); }

host::Task<void> sleep_takes_any_duration() {
  co_await host::sleep(std::chrono::duration<double>(0.001));
  co_await host::sleep(-5s);  // already due: yields once
  // 1e300 seconds is far beyond a 64-bit tick count, so the delay has to be clamped before
  // conversion; a sleep still pending shows it did not become a time already past.
  auto forever = host::create_task(host::sleep(std::chrono::duration<double>(1e300)));
  co_await settle();
  EXPECT_FALSE(forever.done());
  forever.cancel();
  EXPECT_THROW(co_await forever.wait(), host::CancelledError);
}

TEST(Sleep, TakesAnyDurationAndSaturatesHugeOnes) { run_task(sleep_takes_any_duration()); }

// The zero sleep makes the result arrive after a real suspension, and unique_ptr rejects any step
// that would copy it.
host::Task<std::unique_ptr<int>> boxed(int value) {
  co_await host::sleep(0ms);
  co_return std::make_unique<int>(value);
}

host::Task<void> void_and_move_only_results() {
  co_await host::wait_for(host::sleep(0ms), 1h);
  co_await host::shield(host::sleep(0ms));
  EXPECT_EQ(*co_await host::wait_for(boxed(1), 1h), 1);
  EXPECT_EQ(*co_await host::shield(boxed(2)), 2);
  EXPECT_EQ(*co_await host::create_task(boxed(3)).wait(), 3);
  std::vector<host::Task<std::unique_ptr<int>>> tasks;
  tasks.push_back(boxed(4));
  tasks.push_back(boxed(5));
  auto values = co_await host::gather(std::move(tasks));
  EXPECT_EQ(*values.at(0) + *values.at(1), 9);
}

TEST(TaskFunctions, AcceptVoidAndMoveOnlyResults) {
  run_task(void_and_move_only_results());
  // run_task itself must also hand out a result that can only be moved.
  EXPECT_EQ(*run_task(boxed(6)), 6);
}

host::Task<void> to_thread_runs_off_the_loop() {
  auto loop_thread = std::this_thread::get_id();
  // The lambda reports from the worker, where no loop is current, so current_loop() is expected to
  // be null there.
  auto [worker_thread, worker_loop] =
      co_await host::to_thread([] { return std::make_pair(std::this_thread::get_id(), host::current_loop()); });
  EXPECT_NE(worker_thread, loop_thread);
  EXPECT_EQ(worker_loop, nullptr);
  EXPECT_EQ(std::this_thread::get_id(), loop_thread) << "resumes on the loop's thread";
  // Arguments after the callable are passed on to it: 7 and "n" give "n7".
  EXPECT_EQ(co_await host::to_thread([](int a, std::string b) { return b + std::to_string(a); }, 7, std::string("n")),
            "n7");

  try {
    // The error is thrown on the worker and must be raised again in the awaiting coroutine.
    co_await host::to_thread([] { throw host::ValueError("from worker"); });
    ADD_FAILURE() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "from worker");
  }
  EXPECT_EQ(std::this_thread::get_id(), loop_thread);
}

TEST(ToThread, RunsOffTheLoopThreadAndResumesOnIt) { run_task(to_thread_runs_off_the_loop()); }

host::Task<void> blocked_call(std::shared_future<void> release, std::promise<void>* ended) {
  // The call runs on after its awaiter is cancelled, so it captures copies and touches nothing in
  // the coroutine frame. `ended` is a plain pointer, and its target must outlive the worker's use
  // of it.
  auto call = [release, ended] {
    release.wait();
    ended->set_value();
  };
  co_await host::to_thread(std::move(call));
}

host::Task<void> to_thread_awaiter_can_be_cancelled(std::shared_future<void> release,
                                                    std::promise<void>* ended) {
  auto handle = host::create_task(blocked_call(release, ended));
  // Lets the task get as far as to_thread. Cancelled earlier, the call would never start, and the
  // test's final wait on `ended` would not return.
  co_await settle();
  handle.cancel();
  // The awaiter is released while the call still blocks.
  EXPECT_THROW(co_await handle.wait(), host::CancelledError);
}

TEST(ToThread, ACancelledAwaiterIsReleasedWhileTheCallRunsOn) {
  std::promise<void> release;
  std::promise<void> ended;
  run_task(to_thread_awaiter_can_be_cancelled(release.get_future().share(), &ended));
  // The loop is gone; the call ends afterwards without touching it.
  release.set_value();
  // Holds the promises in scope until the worker has reported through its pointer, and shows that
  // the call ran to its end without a loop.
  ended.get_future().wait();
}

// A detached job runs on a worker thread, after its caller has moved on, and an error it lets
// escape goes nowhere.
TEST(RunDetachedInThread, RunsTheJobOnAWorkerWithoutAnyoneWaiting) {
  std::promise<void> release;
  std::promise<std::thread::id> ran_on;
  // The job blocks on a gate that opens only further down, so running it inside this call would
  // deadlock. Capturing `ran_on` by reference relies on the get() below, which waits until the job
  // has set it.
  host::run_detached_in_thread([gate = release.get_future().share(), &ran_on] {
    gate.wait();
    ran_on.set_value(std::this_thread::get_id());
  });
  // An exception escaping a plain std::thread would terminate the process, so it has to be caught
  // on the worker.
  host::run_detached_in_thread([] { throw host::ValueError("nobody listens"); });
  release.set_value();  // the caller was never held up by the first job
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
}

}  // namespace
