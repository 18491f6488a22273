// TaskHandle<T>: a task started on an event loop, which can be awaited or cancelled.
//
//   host::TaskHandle<int> h = host::create_task(compute());   // starts on the next loop turn
//   h.cancel();                                                // request cancellation
//   int n = co_await h.wait();                                 // result, or rethrows
//
// The task starts on the loop's next turn, like an asyncio task; a task cancelled before it
// starts never runs its body. Its outcome is kept in the handle's shared state, so the task
// keeps running when every handle is dropped.
// NOTE: the error of a task nobody awaits is dropped silently; await the handle (or gather)
// where an error matters.
// NOTE: single loop: use a handle only on the loop that runs the task.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "host/task.hpp"

namespace host {

namespace detail {

class Wakeup;

// The type-independent part of a task: its start, cancellation, end and waiters.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit TaskCore(boost::asio::any_io_executor executor);
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  // Schedules `body` on the executor's next turn; an Asio operation_aborted escaping it ends
  // the task as CancelledError. Call once.
  void start(Task<void> body);
  // Requests cancellation; false when the task has already ended (or was destroyed with its
  // loop before it ended).
  bool cancel();
  bool done() const noexcept { return done_; }
  // True when the task ended with CancelledError.
  bool cancelled() const;
  // The error the task ended with (null while running or after success).
  std::exception_ptr error() const noexcept { return error_; }
  // Rethrows the task's error. Raises RuntimeError "Result is not set." while it runs.
  void rethrow_if_failed() const;
  // Runs `fn` once when the task ends (at once if it has ended).
  void on_done(std::function<void()> fn);

  enum class JoinMode {
    propagate_cancel,  // a cancelled awaiter cancels the task and waits for its end (await task)
    shield,            // a cancelled awaiter raises CancelledError at once; the task runs on
  };
  struct JoinResult {
    bool finished = false;           // false: the deadline passed first
    bool awaiter_cancelled = false;  // the awaiter's cancellation was passed on to the task
  };
  // Waits on the loop for the task's end. A cancellation request already pending for the
  // awaiter raises CancelledError before anything else (unless the task has ended).
  Task<JoinResult> join(JoinMode mode, std::optional<TimePoint> deadline = std::nullopt);

  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

 private:
  friend struct TaskCompletion;
  void finish(std::exception_ptr error);
  // The task's frame was destroyed with its loop before it ended.
  void abandon();

  // Set at construction.
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal signal_;
  // Used on the loop thread only.
  bool started_ = false;
  bool cancel_requested_ = false;
  bool done_ = false;
  std::exception_ptr error_;
  // Weak: a waiter's frame owns its Wakeup, so no timer outlives the loop it belongs to.
  std::vector<std::weak_ptr<Wakeup>> waiters_;
  std::vector<std::function<void()>> done_callbacks_;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  // The value, copied when T is copyable (a task may be awaited several times), else moved.
  T result() {
    rethrow_if_failed();
    if constexpr (std::is_copy_constructible_v<T>) return *value;
    else return std::move(*value);
  }
  // The value, moved out (for a single consumer).
  T take() {
    rethrow_if_failed();
    return std::move(*value);
  }
  std::optional<T> value;
};

template <>
class TaskState<void> final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  void result() { rethrow_if_failed(); }
  void take() { rethrow_if_failed(); }
};

// The body of a task: awaits `task` and keeps its value in `state`.
template <class T>
Task<void> store_result(Task<T> task, std::shared_ptr<TaskState<T>> state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    state->value.emplace(co_await std::move(task));
  }
}

// Awaits a task like asyncio's `await task` (see TaskHandle::wait).
template <class T>
Task<T> await_task(std::shared_ptr<TaskState<T>> state) {
  co_await state->join(TaskCore::JoinMode::propagate_cancel);
  co_return state->result();
}

// Starts `task` on `executor` (next turn) and returns its state.
template <class T>
std::shared_ptr<TaskState<T>> spawn_task(const boost::asio::any_io_executor& executor, Task<T> task) {
  auto state = std::make_shared<TaskState<T>>(executor);
  state->start(store_result<T>(std::move(task), state));
  return state;
}

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  // An empty handle; valid() is false and nothing else may be called.
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Waits for the task and returns its value (a copy when T is copyable, else moved out: then
  // only the first wait gets it) or rethrows its error. Like awaiting an asyncio task: when
  // the awaiting coroutine is cancelled, the task is cancelled too and its outcome is
  // awaited; shield() keeps a task running instead.
  Task<T> wait() const { return detail::await_task<T>(state_); }

  // Requests cancellation: the task sees CancelledError at its next suspension point (or never
  // runs when it has not started). False when the task has already ended.
  bool cancel() const { return state_->cancel(); }
  bool done() const noexcept { return state_->done(); }
  // True when the task ended with CancelledError.
  bool cancelled() const { return state_->cancelled(); }
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace host
