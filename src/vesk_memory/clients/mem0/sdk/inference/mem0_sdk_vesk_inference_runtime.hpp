// The one bridge from the engine's synchronous calls to asynchronous work: every task handed to
// it runs on one long-lived event loop, owned by one daemon thread, while the caller blocks.
//
//   std::vector<double> v = run_awaitable_sync(em_invoker->invoke("likes tea"));
//   std::string text = run_awaitable_on_background_loop(component_task());
//   std::vector<double> w = co_await await_on_background_loop(em_invoker->invoke("likes tea"));
//
// One loop for the whole process keeps loop-bound resources of invokers (HTTP connections)
// alive across calls. No thread exists before the first call. Each request runs as its own
// task on that loop, side by side with the others: a model call that stalls holds up only its
// own caller. The task's value comes back unchanged and an ordinary error is raised again, as
// the same error, in the caller.
//
// A task on another loop may await the request instead (await_on_background_loop), holding no
// thread while it waits. A caller cancelled while it waits (its operation's limit passed, its
// own caller gave up: a worker-pool job of host::to_thread whose awaiting task is cancelled, or
// an awaiting task) has its request cancelled at once: the request's model call is abandoned
// and its connection closed, and the caller raises host::CancelledError once the request has
// ended.
//
// Errors of the bridge itself, all host::RuntimeError:
//   "Persistent Mem0 runtime worker stopped before returning a result": the worker that took the
//       request ended without answering (noticed within about one poll interval); the next call
//       starts a new worker;
//   "Failed to start persistent Mem0 runtime event loop" (cause: the start-up error);
//   "Persistent Mem0 runtime worker queue is unavailable": shutdown() detached the worker while
//       the caller waited for it to start;
//   "Persistent Mem0 runtime worker cannot wait on its own loop": a call made from the worker
//       thread itself, which would otherwise wait on its own loop forever.
// A task that ends with an error outside the ordinary family (a host::CancelledError nobody
// asked for) ends the worker; its caller and every caller whose request that worker had taken
// get the "stopped" error.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "host/task.hpp"

namespace vesk_memory::clients {

// The worker's thread name (Linux keeps its first 15 bytes).
inline constexpr const char* MEM0_RUNTIME_THREAD_NAME = "vesk-memory-mem0-runtime-loop";
// The longest single wait of a caller before it checks that its worker still lives.
inline constexpr std::chrono::milliseconds RESULT_QUEUE_POLL_TIMEOUT{1000};
// How long shutdown() waits for the detached worker to end.
inline constexpr std::chrono::milliseconds SHUTDOWN_JOIN_TIMEOUT{1000};

namespace detail {

// The one answer to one request: set once by the worker, read by its caller.
class ResultSlot {
 public:
  // The first answer stays; later ones are dropped.
  void set(std::exception_ptr error);
  // Keeps the request's own outcome for publish(), which answers with it. Loop thread only.
  void stage(std::exception_ptr error) noexcept { _staged = std::move(error); }
  void publish() { set(std::move(_staged)); }
  // True when the answer arrived within `timeout`; false after it, or once `stop` is asked.
  bool wait_for(std::chrono::milliseconds timeout, std::stop_token stop = {});
  // Suspends until the answer is in; for a task on any event loop. A cancellation of the
  // awaiting task raises CancelledError (the answer may still come: await again for it).
  host::Task<void> wait_on_loop();
  // The error, taken out of the slot: its reader holds the only reference, so the exception is
  // released on the reader's thread, ordered after its reading where tools can see it.
  std::exception_ptr take_error();

 private:
  struct State;
  std::shared_ptr<State> _state = make_state();
  static std::shared_ptr<State> make_state();
  std::exception_ptr _staged;
};

// True for errors of the ordinary family; a cancellation (or any other host::BaseException
// outside host::Exception) is not ordinary.
bool is_ordinary_error(const std::exception_ptr& error);

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

// Runs `awaitable` on the worker's loop and answers its caller; errors outside the ordinary
// family escape, for the worker to judge (a cancellation its caller asked for, or its end).
template <class T>
host::Task<void> deliver(host::Task<T> awaitable, std::shared_ptr<std::optional<Stored<T>>> value,
                         std::shared_ptr<ResultSlot> slot) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(awaitable);
      value->emplace(true);
    } else {
      value->emplace(co_await std::move(awaitable));
    }
  } catch (...) {
    error = std::current_exception();
    if (!is_ordinary_error(error)) throw;
  }
  // Moved, not copied: the caller that reads the error is then the one that releases it.
  slot->stage(std::move(error));
}

}  // namespace detail

class PersistentBackgroundLoopRunner {
 public:
  PersistentBackgroundLoopRunner();
  // Shuts the worker down (see shutdown()).
  ~PersistentBackgroundLoopRunner();
  PersistentBackgroundLoopRunner(const PersistentBackgroundLoopRunner&) = delete;
  PersistentBackgroundLoopRunner& operator=(const PersistentBackgroundLoopRunner&) = delete;

  // Runs `awaitable` as a task of its own on the worker's loop, starting a worker when none
  // lives, and blocks until it ends. Returns its value or raises its error; raises the bridge
  // errors listed above, and host::CancelledError when the caller's job was stopped first.
  template <class T>
  T run(host::Task<T> awaitable) {
    auto value = std::make_shared<std::optional<detail::Stored<T>>>();
    auto slot = std::make_shared<detail::ResultSlot>();
    _submit_and_wait(detail::deliver<T>(std::move(awaitable), value, slot), slot);
    if constexpr (!std::is_void_v<T>) return std::move(**value);
  }

  // The same for a task on an event loop: suspends, holding no thread, until the request ends.
  // Raises as run(); host::CancelledError when the awaiting task was cancelled first.
  // NOTE: starting a worker may block the caller's thread for the worker's start-up.
  template <class T>
  host::Task<T> await_run(host::Task<T> awaitable) {
    auto value = std::make_shared<std::optional<detail::Stored<T>>>();
    auto slot = std::make_shared<detail::ResultSlot>();
    co_await _submit_and_await(detail::deliver<T>(std::move(awaitable), value, slot), slot);
    if constexpr (!std::is_void_v<T>) co_return std::move(**value);
  }

  // Detaches the current worker, asks it to stop once the requests it took have ended and
  // waits at most SHUTDOWN_JOIN_TIMEOUT for it to end. Without a worker it does nothing; the
  // next run() starts a new one.
  void shutdown();

  // Requests handed to the current worker that have not ended yet (0 without a worker).
  std::size_t pending_request_count() const;

  struct Worker;
  struct State;

 private:
  struct Submitted;
  // Hands `job` to the worker; `slot` gets its answer, or the "stopped" error.
  Submitted _submit(host::Task<void> job, const std::shared_ptr<detail::ResultSlot>& slot);
  void _submit_and_wait(host::Task<void> job, const std::shared_ptr<detail::ResultSlot>& slot);
  host::Task<void> _submit_and_await(host::Task<void> job, std::shared_ptr<detail::ResultSlot> slot);
  std::shared_ptr<Worker> _ensure_worker();

  std::shared_ptr<State> _state;
};

// The process-wide runner; built on first use (no thread yet), shut down at process exit.
PersistentBackgroundLoopRunner& persistent_background_loop_runner();

template <class T>
T run_awaitable_on_background_loop(host::Task<T> awaitable) {
  return persistent_background_loop_runner().run(std::move(awaitable));
}

// The same for a task on an event loop, which holds no thread while the request runs.
template <class T>
host::Task<T> await_on_background_loop(host::Task<T> awaitable) {
  return persistent_background_loop_runner().await_run(std::move(awaitable));
}

// The name the engine adapters and the component runner use; the same operation.
template <class T>
T run_awaitable_sync(host::Task<T> awaitable) {
  return run_awaitable_on_background_loop(std::move(awaitable));
}

// An older name of the same operation; despite the name it starts no thread per call.
template <class T>
T run_awaitable_in_new_thread(host::Task<T> awaitable) {
  return run_awaitable_on_background_loop(std::move(awaitable));
}

}  // namespace vesk_memory::clients
