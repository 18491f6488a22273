// asyncio's task functions over host::Task: create_task, sleep, to_thread, gather, wait_for,
// shield.
//
//   auto [a, b] = co_await host::gather(fetch_a(), fetch_b());      // both run; waits for both
//   auto rows = co_await host::to_thread([&] { return db.query(q); });
//   auto text = co_await host::wait_for(read_reply(), std::chrono::seconds(5));
//
// Every function here must be awaited in a coroutine running on an EventLoop (or, for all but
// create_task, on any io_context executor). Cancellation surfaces as host::CancelledError;
// see host/cancellation.hpp for how it is delivered.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "host/event_loop.hpp"
#include "host/task.hpp"
#include "host/task_handle.hpp"

namespace host {

// Starts `task` on the current loop's next turn. Raises RuntimeError "no running event loop"
// outside a running loop. The error of a task nobody awaits is dropped (see TaskHandle).
template <class T>
TaskHandle<T> create_task(Task<T> task);

// Suspends for `delay`, counted from when the task is first awaited (a zero or negative delay
// still yields to the loop once). Any duration type, floating-point included; a huge delay
// saturates instead of wrapping.
template <class Rep, class Period>
Task<void> sleep(std::chrono::duration<Rep, Period> delay);

// Runs `fn(args...)` on the shared worker pool and resumes on the caller's executor with its
// value, or rethrows its error. When the awaiting task is cancelled it gets CancelledError at
// once; the call itself cannot be interrupted, runs to its end and its outcome is dropped.
// The pool is one process-wide pool of up to min(32, cores + 4) threads.
// NOTE: `fn` and `args` are copied or moved into the job; references the call captures must
// outlive it even when the awaiting task is cancelled.
// NOTE: g++ 12 destroys an aggregate or closure temporary written inside a co_await operand
// twice. A lambda that captures by value objects with destructors (strings, shared_ptrs) must
// be named first:  auto job = [conn] { return conn->query(); };
//                  auto rows = co_await host::to_thread(std::move(job));
template <class F, class... Args>
auto to_thread(F fn, Args... args) -> Task<std::invoke_result_t<F&, Args&...>>;

// As to_thread, on a pool of its own for work that computes and waits on nothing (reading a
// large answer of a server): its jobs never queue behind blocking calls, some of which wait on
// the very loop that awaits the computation, so a loop shared by many callers hands its heavy
// reading elsewhere without risking a wait on itself. One process-wide pool of
// min(8, max(2, cores / 2)) threads; a job past them waits its turn, first in first out.
template <class F, class... Args>
auto to_compute_thread(F fn, Args... args) -> Task<std::invoke_result_t<F&, Args&...>>;

// The stop request of the to_thread() job this thread is running: asked when the task awaiting
// the job is cancelled (its deadline passed, its caller gave up), so a job that waits on
// something else (a blocking client's answer) can stop waiting. A token that can never be
// asked outside a job.
std::stop_token current_job_stop_token() noexcept;

// Says that this thread is about to call to_thread(), within about a hundred microseconds (it
// has an engine read to finish and rows to build first): the worker that will take the job
// wakes now, so its wake-up overlaps that work instead of following the post. Without a
// to_thread() call soon after, the hint costs that worker's wait. Callable from any thread.
void expect_to_thread();

// Runs `job()` on the shared worker pool and returns at once; nobody waits for it. For clean-up
// that must neither hold up the caller (an event loop's thread, a destructor) nor be lost with
// it, such as releasing a remote cursor. Callable from any thread. An error escaping `job` is
// dropped: report failures inside it. Jobs still queued at process exit are dropped.
void run_detached_in_thread(std::function<void()> job);

// Blocks until every job run_detached_in_thread() handed over so far has ended. For orderly
// shutdowns and tests that must not see one piece of work's clean-up inside the next.
// REQUIRES: not called from a detached job (it would wait for itself).
void wait_for_detached_jobs();

// Runs all tasks at once and waits for ALL of them to end; then returns the values in input
// order, or rethrows the first error in completion order. A failing task never cancels its
// siblings. Cancelling the awaiting coroutine cancels every task; gather then raises
// CancelledError once all have ended.
template <class T>
  requires(!std::is_void_v<T>)
Task<std::vector<T>> gather(std::vector<Task<T>> tasks);
Task<void> gather(std::vector<Task<void>> tasks);

// Heterogeneous form; a void task yields std::monostate in the tuple.
template <class... Ts>
Task<std::tuple<std::conditional_t<std::is_void_v<Ts>, std::monostate, Ts>...>> gather(
    Task<Ts>... tasks);

// Runs `task` with a time limit. When the limit passes first, cancels the task, waits for it to
// end and raises TimeoutError (whose cause() is the task's CancelledError). A task that
// swallows the cancellation and returns, or fails with another error, ends wait_for with that
// value or error, as in asyncio. When the awaiting coroutine is cancelled, the task is
// cancelled and awaited, and its outcome (normally CancelledError) propagates.
template <class T, class Rep, class Period>
Task<T> wait_for(Task<T> task, std::chrono::duration<Rep, Period> timeout);

// Runs `task` as its own task and awaits it; when the awaiting coroutine is cancelled, it gets
// CancelledError at once while the inner task runs on to its end.
template <class T>
Task<T> shield(Task<T> task);

// ---- Implementation ------------------------------------------------------------------------

namespace detail {

[[noreturn]] void throw_no_running_loop();

// `delay` in the steady clock's unit, rounded up, saturating at the unit's range.
template <class Rep, class Period>
std::chrono::steady_clock::duration clamp_delay(std::chrono::duration<Rep, Period> delay) {
  using Unit = std::chrono::steady_clock::duration;
  std::chrono::duration<long double> wide = delay;
  if (wide >= std::chrono::duration<long double>(Unit::max())) return Unit::max();
  if (wide <= std::chrono::duration<long double>(Unit::min())) return Unit::min();
  return std::chrono::ceil<Unit>(delay);
}

// now + `delay`, saturating at the clock's end.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration delay);

Task<void> sleep_for(std::chrono::steady_clock::duration delay);

// Runs `job` on the worker pool; resumes when it has ended (CancelledError when the awaiting
// task is cancelled first). `job` must not throw.
Task<void> run_blocking(std::function<void()> job);
// The same on the computation pool (to_compute_thread).
Task<void> run_computing(std::function<void()> job);

// `fn(args...)` run by `run` (run_blocking or run_computing), its value or error handed back.
template <class F, class... Args>
auto call_in_pool(Task<void> (*run)(std::function<void()>), F fn, Args... args)
    -> Task<std::invoke_result_t<F&, Args&...>>;

// Runs every child as its own task (an Asio parallel group, waiting for all), then rethrows
// the first error in completion order, or CancelledError when the awaiter was cancelled.
Task<void> gather_all(std::vector<Task<void>> children);

// Ends wait_for(): waits for `task` until `deadline`; on timeout cancels it, waits for its
// end and raises TimeoutError when it ended cancelled. Otherwise returns; the caller reads
// the task's outcome.
Task<void> wait_until_done(std::shared_ptr<TaskCore> task, std::chrono::steady_clock::time_point deadline);

template <class R>
struct ThreadOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
};

template <class T>
Task<void> store_at(Task<T> task, std::shared_ptr<std::vector<std::optional<T>>> slots, std::size_t i) {
  (*slots)[i].emplace(co_await std::move(task));
}

template <std::size_t I, class T, class Slots>
Task<void> store_slot(Task<T> task, std::shared_ptr<Slots> slots) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    std::get<I>(*slots).emplace();
  } else {
    std::get<I>(*slots).emplace(co_await std::move(task));
  }
}

template <class... Ts, std::size_t... I>
Task<std::tuple<std::conditional_t<std::is_void_v<Ts>, std::monostate, Ts>...>> gather_tuple(
    std::index_sequence<I...>, Task<Ts>... tasks) {
  using Slots = std::tuple<std::optional<std::conditional_t<std::is_void_v<Ts>, std::monostate, Ts>>...>;
  auto slots = std::make_shared<Slots>();
  std::vector<Task<void>> children;
  children.reserve(sizeof...(Ts));
  (children.push_back(store_slot<I, Ts, Slots>(std::move(tasks), slots)), ...);
  co_await gather_all(std::move(children));
  co_return std::make_tuple(std::move(*std::get<I>(*slots))...);
}

}  // namespace detail

template <class Rep, class Period>
Task<void> sleep(std::chrono::duration<Rep, Period> delay) {
  return detail::sleep_for(detail::clamp_delay(delay));
}

template <class T>
TaskHandle<T> create_task(Task<T> task) {
  EventLoop* loop = current_loop();
  if (loop == nullptr) detail::throw_no_running_loop();
  return loop->create_task(std::move(task));
}

template <class F, class... Args>
auto detail::call_in_pool(Task<void> (*run)(std::function<void()>), F fn, Args... args)
    -> Task<std::invoke_result_t<F&, Args&...>> {
  using R = std::invoke_result_t<F&, Args&...>;
  auto outcome = std::make_shared<detail::ThreadOutcome<R>>();
  auto call = std::make_shared<std::tuple<F, Args...>>(std::move(fn), std::move(args)...);
  // Named, not written inside the co_await operand: g++ 12 destroys a closure temporary there
  // twice.
  std::function<void()> job = [outcome, call] {
    try {
      if constexpr (std::is_void_v<R>) {
        std::apply([](auto& f, auto&... a) { f(a...); }, *call);
        outcome->value.emplace();
      } else {
        outcome->value.emplace(std::apply([](auto& f, auto&... a) -> R { return f(a...); }, *call));
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
  };
  co_await run(std::move(job));
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

template <class F, class... Args>
auto to_thread(F fn, Args... args) -> Task<std::invoke_result_t<F&, Args&...>> {
  return detail::call_in_pool(&detail::run_blocking, std::move(fn), std::move(args)...);
}

template <class F, class... Args>
auto to_compute_thread(F fn, Args... args) -> Task<std::invoke_result_t<F&, Args&...>> {
  return detail::call_in_pool(&detail::run_computing, std::move(fn), std::move(args)...);
}

template <class T>
  requires(!std::is_void_v<T>)
Task<std::vector<T>> gather(std::vector<Task<T>> tasks) {
  auto slots = std::make_shared<std::vector<std::optional<T>>>(tasks.size());
  std::vector<Task<void>> children;
  children.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    children.push_back(detail::store_at<T>(std::move(tasks[i]), slots, i));
  co_await detail::gather_all(std::move(children));
  std::vector<T> values;
  values.reserve(slots->size());
  for (auto& slot : *slots) values.push_back(std::move(*slot));
  co_return values;
}

template <class... Ts>
Task<std::tuple<std::conditional_t<std::is_void_v<Ts>, std::monostate, Ts>...>> gather(
    Task<Ts>... tasks) {
  return detail::gather_tuple(std::index_sequence_for<Ts...>{}, std::move(tasks)...);
}

template <class T, class Rep, class Period>
Task<T> wait_for(Task<T> task, std::chrono::duration<Rep, Period> timeout) {
  auto deadline = detail::deadline_after(detail::clamp_delay(timeout));
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = detail::spawn_task<T>(executor, std::move(task));
  co_await detail::wait_until_done(state, deadline);
  co_return state->take();
}

template <class T>
Task<T> shield(Task<T> task) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = detail::spawn_task<T>(executor, std::move(task));
  co_await state->join(detail::TaskCore::JoinMode::shield);
  co_return state->take();
}

}  // namespace host
