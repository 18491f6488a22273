// The one bridge from the engine's synchronous calls to asynchronous work: every task handed to
// it runs on one long-lived event loop, owned by one daemon thread, while the caller blocks.
//
//   std::vector<double> v = run_awaitable_sync(em_invoker->invoke("likes tea"));
//   std::string text = run_awaitable_on_background_loop(component_task());
//
// One loop for the whole process keeps loop-bound resources of invokers (HTTP connections)
// alive across calls. No thread exists before the first call; requests are served one at a
// time in arrival order; the task's value comes back unchanged and an ordinary error is raised
// again, as the same error, in the caller.
//
// Errors of the bridge itself, all host::RuntimeError:
//   "Persistent Mem0 runtime worker stopped before returning a result": the worker that took the
//       request ended without answering (noticed within about one poll interval); the next call
//       starts a new worker;
//   "Failed to start persistent Mem0 runtime event loop" (cause: the start-up error);
//   "Persistent Mem0 runtime worker queue is unavailable": shutdown() detached the worker while
//       the caller waited for it to start;
//   "Persistent Mem0 runtime worker cannot wait on its own loop": a call made from the worker
//       thread itself, which would otherwise wait behind its own request forever.
// A task that ends with an error outside the ordinary family (a host::CancelledError) ends the
// worker; its caller and every caller queued behind it get the "stopped" error.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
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
  void set(std::exception_ptr error);
  // True when the answer arrived within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout);
  // The error, taken out of the slot: its reader holds the only reference, so the exception is
  // released on the reader's thread, ordered after its reading where tools can see it.
  std::exception_ptr take_error();

 private:
  struct State;
  std::shared_ptr<State> _state = make_state();
  static std::shared_ptr<State> make_state();
};

// True for errors of the ordinary family; a cancellation (or any other host::BaseException
// outside host::Exception) is not ordinary.
bool is_ordinary_error(const std::exception_ptr& error);

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

// Runs `awaitable` on the worker's loop and answers its caller; errors outside the ordinary
// family escape to end the worker.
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
  slot->set(std::move(error));
}

}  // namespace detail

class PersistentBackgroundLoopRunner {
 public:
  PersistentBackgroundLoopRunner();
  // Shuts the worker down (see shutdown()).
  ~PersistentBackgroundLoopRunner();
  PersistentBackgroundLoopRunner(const PersistentBackgroundLoopRunner&) = delete;
  PersistentBackgroundLoopRunner& operator=(const PersistentBackgroundLoopRunner&) = delete;

  // Runs `awaitable` on the worker's loop, starting a worker when none lives, and blocks until
  // it ends. Returns its value or raises its error; raises the bridge errors listed above.
  template <class T>
  T run(host::Task<T> awaitable) {
    auto value = std::make_shared<std::optional<detail::Stored<T>>>();
    auto slot = std::make_shared<detail::ResultSlot>();
    _submit_and_wait(detail::deliver<T>(std::move(awaitable), value, slot), slot);
    if constexpr (!std::is_void_v<T>) return std::move(**value);
  }

  // Detaches the current worker, queues a stop behind its pending requests and waits at most
  // SHUTDOWN_JOIN_TIMEOUT for it to end. Without a worker it does nothing; the next run()
  // starts a new one.
  void shutdown();

  // Requests queued to the current worker and not yet taken by it (0 without a worker).
  std::size_t queued_request_count() const;

  struct Worker;
  struct State;

 private:
  void _submit_and_wait(host::Task<void> job, const std::shared_ptr<detail::ResultSlot>& slot);
  std::shared_ptr<Worker> _ensure_worker();

  std::shared_ptr<State> _state;
};

// The process-wide runner; built on first use (no thread yet), shut down at process exit.
PersistentBackgroundLoopRunner& persistent_background_loop_runner();

template <class T>
T run_awaitable_on_background_loop(host::Task<T> awaitable) {
  return persistent_background_loop_runner().run(std::move(awaitable));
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
