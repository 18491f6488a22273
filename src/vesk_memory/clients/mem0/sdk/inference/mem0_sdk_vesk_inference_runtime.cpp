#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/exit.hpp"
#include "host/library_cause.hpp"
#include "host/no_destructor.hpp"
#include "host/threads.hpp"

namespace vesk_memory::clients {

namespace detail {

struct ResultSlot::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::exception_ptr error;
};

std::shared_ptr<ResultSlot::State> ResultSlot::make_state() { return std::make_shared<State>(); }

void ResultSlot::set(std::exception_ptr error) {
  {
    std::lock_guard lock(_state->mutex);
    _state->done = true;
    _state->error = std::move(error);
  }
  _state->changed.notify_all();
}

bool ResultSlot::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_state->mutex);
  return _state->changed.wait_for(lock, timeout, [&] { return _state->done; });
}

std::exception_ptr ResultSlot::take_error() {
  std::lock_guard lock(_state->mutex);
  return std::exchange(_state->error, nullptr);
}

bool is_ordinary_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const host::Exception&) {
    return true;
  } catch (const host::BaseException&) {
    return false;
  } catch (...) {
    return true;
  }
}

}  // namespace detail

namespace {

struct Request {
  // Empty: the stop request.
  std::optional<host::Task<void>> job;
};

// Set on a worker thread: the runner state it serves, so a call from there is refused.
thread_local const PersistentBackgroundLoopRunner::State* t_serving = nullptr;

}  // namespace

// One worker: its thread, its queue, and how it ended. Requests remember the worker they were
// queued to, so a caller learns of that worker's end even after a newer worker took over.
struct PersistentBackgroundLoopRunner::Worker {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Request> queue;
  bool ready = false;
  bool detached = false;
  bool ended = false;
  std::exception_ptr startup_error;

  void push(Request request) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(request));
    }
    changed.notify_all();
  }

  Request take() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !queue.empty(); });
    Request request = std::move(queue.front());
    queue.pop_front();
    return request;
  }

  template <class F>
  void update(F&& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  bool has_ended() {
    std::lock_guard lock(mutex);
    return ended;
  }
};

struct PersistentBackgroundLoopRunner::State {
  std::mutex lock;
  std::shared_ptr<Worker> worker;
};

namespace {

void thread_main(const std::shared_ptr<PersistentBackgroundLoopRunner::State>& state,
                 const std::shared_ptr<PersistentBackgroundLoopRunner::Worker>& worker) {
  t_serving = state.get();
  // Last, in every case: forget this worker unless a newer one replaced it, then mark it ended.
  auto release = [&] {
    {
      std::lock_guard lock(state->lock);
      if (state->worker == worker) state->worker.reset();
    }
    worker->update([&] { worker->ended = true; });
  };
  std::optional<host::EventLoop> loop;
  try {
    loop.emplace();
    worker->update([&] { worker->ready = true; });
    // Closed on every path, so what ran on the loop gets its close hooks also when an error
    // ends the worker.
    host::run_then_close(*loop, [&] {
      for (;;) {
        Request request = worker->take();
        if (!request.job) break;
        loop->run_until_complete(std::move(*request.job));
      }
    });
    loop.reset();
  } catch (...) {
    loop.reset();
    worker->update([&, error = std::current_exception()] {
      worker->startup_error = error;
      worker->ready = true;
    });
    release();
    throw;  // reported as an uncaught error of this thread; the process goes on
  }
  release();
}

}  // namespace

PersistentBackgroundLoopRunner::PersistentBackgroundLoopRunner() : _state(std::make_shared<State>()) {}

PersistentBackgroundLoopRunner::~PersistentBackgroundLoopRunner() { shutdown(); }

std::shared_ptr<PersistentBackgroundLoopRunner::Worker> PersistentBackgroundLoopRunner::_ensure_worker() {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(_state->lock);
    if (!_state->worker || _state->worker->has_ended()) {
      auto fresh = std::make_shared<Worker>();
      // A daemon: it never keeps the process alive.
      host::start_named_thread(MEM0_RUNTIME_THREAD_NAME, [state = _state, fresh] { thread_main(state, fresh); })
          .detach();
      _state->worker = fresh;
    }
    worker = _state->worker;
  }
  std::unique_lock lock(worker->mutex);
  worker->changed.wait(lock, [&] { return worker->ready || worker->detached; });
  if (worker->startup_error) {
    host::RuntimeError error("Failed to start persistent Mem0 runtime event loop");
    error.set_cause(worker->startup_error);
    throw error;
  }
  if (worker->detached) throw host::in_own_words(host::RuntimeError("Persistent Mem0 runtime worker queue is unavailable"));
  return worker;
}

void PersistentBackgroundLoopRunner::_submit_and_wait(host::Task<void> job,
                                                      const std::shared_ptr<detail::ResultSlot>& slot) {
  if (t_serving == _state.get()) {
    throw host::in_own_words(host::RuntimeError("Persistent Mem0 runtime worker cannot wait on its own loop"));
  }
  std::shared_ptr<Worker> worker = _ensure_worker();
  worker->push(Request{std::move(job)});
  // A delivered answer always wins: the worker is looked at only after an empty wait.
  while (!slot->wait_for(RESULT_QUEUE_POLL_TIMEOUT)) {
    if (worker->has_ended()) {
      throw host::in_own_words(host::RuntimeError("Persistent Mem0 runtime worker stopped before returning a result"));
    }
  }
  if (std::exception_ptr error = slot->take_error()) std::rethrow_exception(std::move(error));
}

void PersistentBackgroundLoopRunner::shutdown() {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(_state->lock);
    worker = std::move(_state->worker);
    _state->worker.reset();
  }
  if (!worker) return;
  worker->update([&] { worker->detached = true; });
  worker->push(Request{});
  std::unique_lock lock(worker->mutex);
  worker->changed.wait_for(lock, SHUTDOWN_JOIN_TIMEOUT, [&] { return worker->ended; });
}

std::size_t PersistentBackgroundLoopRunner::queued_request_count() const {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(_state->lock);
    worker = _state->worker;
  }
  if (!worker) return 0;
  std::lock_guard lock(worker->mutex);
  return worker->queue.size();
}

PersistentBackgroundLoopRunner& persistent_background_loop_runner() {
  static host::NoDestructor<PersistentBackgroundLoopRunner> runner;
  static const bool hooked = [] {
    host::at_exit([] { (*runner).shutdown(); });
    return true;
  }();
  (void)hooked;
  return *runner;
}

}  // namespace vesk_memory::clients
