// EventLoop: the host's event loop (asyncio's loop) over one Boost.Asio io_context.
//
//   host::EventLoop loop;
//   int n = loop.run_until_complete(compute());   // runs on this thread until compute() ends
//   loop.close();
//
// A loop runs on whichever thread calls run_until_complete() or run_forever(); while it runs,
// current_loop() on that thread returns it. Pending tasks stay in the loop between runs and
// are destroyed, unfinished, with the loop.
//
// close() calls the loop's current close operation, which components may replace (get_close /
// set_close) to run clean-up on the loop before the saved close; the loop's own close is
// close_self(). Per-loop attributes hold such components' state.
//
// NOTE: not thread-safe, except stop(), submit(), is_running() and is_closed(), which may be
// called from any thread.
#pragma once

#include <any>
#include <cassert>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>

#include "host/cancellation.hpp"
#include "host/future.hpp"
#include "host/task.hpp"
#include "host/task_handle.hpp"

namespace host {

class EventLoop;

// The loop running on the calling thread, or null.
EventLoop* current_loop() noexcept;

namespace detail {
class LoopShared;
std::shared_ptr<LoopShared> shared_of(const EventLoop& loop);
class PreparedPost;
// Posts `prepared` to the loop behind `shared` if that loop still exists; false when it is
// gone. Thread-safe; never allocates or throws, so a waiter is always woken.
bool post_if_alive(const std::shared_ptr<LoopShared>& shared, PreparedPost prepared) noexcept;
template <class T>
Task<void> fulfil(Task<T> task, std::shared_ptr<Promise<T>> promise);
}  // namespace detail

// Names one loop without keeping it alive, so a component can tell, from any thread, whether
// the loop it started work on is the one at hand and whether that loop is still open (neither
// closed nor destroyed). A loop made later at the same address is never taken for it.
//
//   host::LoopRef bound(*host::current_loop());
//   if (bound.open() && !bound.refers_to(*host::current_loop())) refuse();
//
// NOTE: thread-safe; an empty LoopRef refers to no loop and is not open.
class LoopRef {
 public:
  LoopRef() = default;
  explicit LoopRef(const EventLoop& loop);

  bool refers_to(const EventLoop& loop) const;
  bool open() const;

 private:
  std::weak_ptr<detail::LoopShared> _shared;
};

class EventLoop {
 public:
  using CloseFn = std::function<void()>;

  EventLoop();
  // Destroys unfinished tasks. REQUIRES: the loop is not running.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs the loop on this thread until `task` ends; returns its value or rethrows its error.
  // Raises RuntimeError "Event loop is closed", "This event loop is already running",
  // "Cannot run the event loop while another loop is running" (another loop runs on this
  // thread) and, when stop() ends the run first, "Event loop stopped before Future completed."
  template <class T>
  T run_until_complete(Task<T> task);

  // Runs the loop on this thread until stop(). Same errors as run_until_complete().
  void run_forever();
  // Ends the current run (or the next one at once, when called while the loop is not
  // running). Thread-safe.
  void stop();

  // Schedules `task` on this loop from any thread; the future holds its value or error.
  // Raises RuntimeError "Event loop is closed". A task still pending when the loop is
  // destroyed leaves the future with a broken_promise error.
  template <class T>
  Future<T> submit(Task<T> task);

  // Starts `task` on this loop's next turn. Raises RuntimeError "Event loop is closed".
  // REQUIRES: called on the loop's thread, or while the loop is not running.
  template <class T>
  TaskHandle<T> create_task(Task<T> task);

  bool is_running() const noexcept;
  bool is_closed() const noexcept;

  // Calls the loop's current close operation (close_self() unless replaced).
  void close();
  // The loop's own close: raises RuntimeError "Cannot close a running event loop" while
  // running; otherwise marks the loop closed. Idempotent.
  void close_self();
  CloseFn get_close() const;
  void set_close(CloseFn close);

  // Per-loop attributes. The pointer stays valid until the attribute is removed or replaced.
  std::any* get_attribute(const std::string& name);
  const std::any* get_attribute(const std::string& name) const;
  void set_attribute(std::string name, std::any value);
  void remove_attribute(const std::string& name);

  // The io_context's executor. Platform code only.
  boost::asio::any_io_executor executor() const;

 private:
  friend std::shared_ptr<detail::LoopShared> detail::shared_of(const EventLoop& loop);

  void _check_open() const;
  void _run_until_complete(detail::TaskCore& task, Task<void> body);
  void _submit(Task<void> body);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `body()` and then closes `loop` (its close hooks run once), on every path: also when an
// error escapes `body`, as when a worker thread's loop dies on an error it did not expect.
// Returns the body's value. The body's error propagates after the close, winning over an error
// of the close itself; without a body error, an error of the close propagates.
// REQUIRES: `loop` is not running when `body` ends (run it inside `body`).
//
//   host::EventLoop loop;
//   host::run_then_close(loop, [&] { while (auto job = queue.take()) loop.run_until_complete(*job); });
template <class F>
std::invoke_result_t<F&> run_then_close(EventLoop& loop, F body);

// ---- Implementation ------------------------------------------------------------------------

namespace detail {
template <class T>
Task<void> fulfil(Task<T> task, std::shared_ptr<Promise<T>> promise) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    error = translate_cancellation(std::current_exception());
  }
  // Moved, not copied: the reader of the future releases the error (see host/future.hpp).
  if (error) promise->set_exception(std::move(error));
}
}  // namespace detail

template <class F>
std::invoke_result_t<F&> run_then_close(EventLoop& loop, F body) {
  using R = std::invoke_result_t<F&>;
  const auto close_after_error = [&loop] {
    try {
      loop.close();
    } catch (...) {
      // The body's error is the one to report.
    }
  };
  if constexpr (std::is_void_v<R>) {
    try {
      body();
    } catch (...) {
      close_after_error();
      throw;
    }
    loop.close();
  } else {
    std::optional<R> value;
    try {
      value.emplace(body());
    } catch (...) {
      close_after_error();
      throw;
    }
    loop.close();
    return std::move(*value);
  }
}

template <class T>
T EventLoop::run_until_complete(Task<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(executor());
  _run_until_complete(*state, detail::store_result<T>(std::move(task), state));
  return state->take();
}

template <class T>
Future<T> EventLoop::submit(Task<T> task) {
  auto promise = std::make_shared<Promise<T>>();
  auto future = promise->get_future();
  _submit(detail::fulfil<T>(std::move(task), std::move(promise)));
  return future;
}

template <class T>
TaskHandle<T> EventLoop::create_task(Task<T> task) {
  assert(!is_running() || current_loop() == this);
  _check_open();
  return TaskHandle<T>(detail::spawn_task<T>(executor(), std::move(task)));
}

}  // namespace host
