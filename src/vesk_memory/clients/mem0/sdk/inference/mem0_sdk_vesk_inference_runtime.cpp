#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/exit.hpp"
#include "host/library_cause.hpp"
#include "host/no_destructor.hpp"
#include "host/sync.hpp"
#include "host/task_handle.hpp"
#include "host/threads.hpp"

namespace vesk_memory::clients {

namespace detail {

struct ResultSlot::State {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool done = false;
  std::exception_ptr error;
  // A task awaiting the answer: its loop, while it waits there, and the event it waits on.
  host::EventLoop* waiting_loop = nullptr;
  std::shared_ptr<host::Event> ready;
};

std::shared_ptr<ResultSlot::State> ResultSlot::make_state() { return std::make_shared<State>(); }

namespace {

host::Task<void> set_event(std::shared_ptr<host::Event> event) {
  event->set();
  co_return;
}

}  // namespace

void ResultSlot::set(std::exception_ptr error) {
  {
    std::lock_guard lock(_state->mutex);
    if (_state->done) return;
    _state->done = true;
    _state->error = std::move(error);
    // Under the lock: the waiting task forgets its loop under it too, before that loop goes.
    if (_state->waiting_loop != nullptr) {
      try {
        _state->waiting_loop->submit(set_event(_state->ready));
      } catch (const std::exception&) {
        // A closed loop runs nothing more: its waiting task is gone with it.
      }
    }
  }
  _state->changed.notify_all();
}

host::Task<void> ResultSlot::wait_on_loop() {
  const std::shared_ptr<State> state = _state;
  std::shared_ptr<host::Event> ready;
  {
    std::lock_guard lock(state->mutex);
    if (state->done) co_return;
    if (!state->ready) state->ready = std::make_shared<host::Event>();
    ready = state->ready;
    state->waiting_loop = host::current_loop();
  }
  struct Forget {
    const std::shared_ptr<State>& state;
    ~Forget() {
      std::lock_guard lock(state->mutex);
      state->waiting_loop = nullptr;
    }
  } forget{state};
  co_await ready->wait();
}

bool ResultSlot::wait_for(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(_state->mutex);
  return _state->changed.wait_for(lock, stop, timeout, [&] { return _state->done; });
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

// Set on a worker thread: the runner state it serves, so a call from there is refused.
thread_local const PersistentBackgroundLoopRunner::State* t_serving = nullptr;

// One request as the worker's loop sees it. Loop thread only.
struct Request {
  std::optional<host::TaskHandle<void>> task;
  bool cancel_asked = false;
};

}  // namespace

// One worker: its thread, its loop, and how it ended. Callers remember the worker they handed
// their request to, so a caller learns of that worker's end even after a newer worker took over.
struct PersistentBackgroundLoopRunner::Worker {
  std::mutex mutex;
  std::condition_variable changed;
  // Set once ready; the loop takes requests until `accepting` goes false, and outlives it.
  host::EventLoop* loop = nullptr;
  bool accepting = false;
  // Requests handed to the loop that have not ended, and their callers' slots.
  std::size_t pending = 0;
  std::set<std::shared_ptr<detail::ResultSlot>> answering;
  bool stop_asked = false;
  bool ready = false;
  bool detached = false;
  bool ended = false;
  std::exception_ptr startup_error;
  // The error outside the ordinary family that ended the worker.
  std::exception_ptr fatal;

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

  // Takes no more requests and ends the loop's run. REQUIRES: `mutex` held.
  void stop_locked() {
    accepting = false;
    if (loop != nullptr) loop->stop();
  }

  // Runs on the loop: starts the request's task and, once it has ended, answers a cancelled
  // caller or ends the worker on an error outside the ordinary family.
  host::Task<void> serve(std::shared_ptr<Request> request, host::Task<void> job,
                         std::shared_ptr<detail::ResultSlot> slot) {
    std::exception_ptr error;
    if (request->cancel_asked) {
      error = std::make_exception_ptr(host::CancelledError());
    } else {
      try {
        request->task.emplace(host::create_task(std::move(job)));
        co_await request->task->wait();
      } catch (...) {
        error = std::current_exception();
      }
    }
    const bool asked = request->cancel_asked;
    request->task.reset();
    // An ordinary error here is the start's own (out of memory): its caller's to hear.
    const bool ends_worker = error && !asked && !detail::is_ordinary_error(error);
    update([&] {
      --pending;
      if (ends_worker) {
        // Its caller hears of it with the others, once the worker has ended.
        fatal = error;
        stop_locked();
        return;
      }
      answering.erase(slot);
      if (stop_asked && pending == 0) stop_locked();
    });
    // Answered last, so its caller finds the request counted out.
    if (ends_worker) co_return;
    if (error) slot->set(std::move(error));
    else slot->publish();
  }

  // Runs on the loop: cancels the request's task (or keeps it from starting).
  static host::Task<void> cancel(std::shared_ptr<Request> request) {
    request->cancel_asked = true;
    if (request->task) request->task->cancel();
    co_return;
  }

  // Asks the loop to cancel `request`, unless the worker is stopping (its requests then end).
  void ask_cancel(const std::shared_ptr<Request>& request) {
    std::lock_guard lock(mutex);
    if (accepting) loop->submit(cancel(request));
  }
};

struct PersistentBackgroundLoopRunner::Submitted {
  std::shared_ptr<Worker> worker;
  std::shared_ptr<Request> request;
};

namespace {

auto stopped_error() {
  return host::in_own_words(host::RuntimeError("Persistent Mem0 runtime worker stopped before returning a result"));
}

}  // namespace

struct PersistentBackgroundLoopRunner::State {
  std::mutex lock;
  std::shared_ptr<Worker> worker;
};

namespace {

void thread_main(const std::shared_ptr<PersistentBackgroundLoopRunner::State>& state,
                 const std::shared_ptr<PersistentBackgroundLoopRunner::Worker>& worker) {
  t_serving = state.get();
  // Last, in every case: forget this worker unless a newer one replaced it, mark it ended and
  // tell the callers it never answered.
  auto release = [&] {
    {
      std::lock_guard lock(state->lock);
      if (state->worker == worker) state->worker.reset();
    }
    std::set<std::shared_ptr<detail::ResultSlot>> unanswered;
    worker->update([&] {
      worker->ended = true;
      unanswered.swap(worker->answering);
    });
    for (const auto& slot : unanswered) slot->set(std::make_exception_ptr(stopped_error()));
  };
  std::optional<host::EventLoop> loop;
  std::exception_ptr fatal;
  try {
    loop.emplace();
    worker->update([&] {
      worker->loop = &*loop;
      worker->accepting = !worker->stop_asked;
      worker->ready = true;
      // A shutdown that came before the loop: its run ends at once.
      if (!worker->accepting) loop->stop();
    });
    // Closed on every path, so what ran on the loop gets its close hooks also when an error
    // ends the worker.
    host::run_then_close(*loop, [&] { loop->run_forever(); });
    worker->update([&] {
      worker->accepting = false;
      worker->loop = nullptr;
      fatal = worker->fatal;
    });
    loop.reset();
  } catch (...) {
    worker->update([&, error = std::current_exception()] {
      worker->accepting = false;
      worker->loop = nullptr;
      worker->startup_error = error;
      worker->ready = true;
    });
    loop.reset();
    release();
    // Not thrown on: the error is the callers' now, who raise it, and a report of it from this
    // thread would read it while they let it go.
    return;
  }
  release();
  if (fatal) std::rethrow_exception(fatal);  // reported as above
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
    // What the loop's making named (no descriptor left, and the limit) is the cause to tell.
    const host::BaseException* startup = host::as_base_exception(worker->startup_error);
    if (startup != nullptr && !host::library_cause(*startup).empty())
      throw host::with_library_cause(error, host::library_cause(*startup));
    throw error;
  }
  if (!worker->ready) throw host::in_own_words(host::RuntimeError("Persistent Mem0 runtime worker queue is unavailable"));
  return worker;
}

PersistentBackgroundLoopRunner::Submitted PersistentBackgroundLoopRunner::_submit(
    host::Task<void> job, const std::shared_ptr<detail::ResultSlot>& slot) {
  std::shared_ptr<Worker> worker = _ensure_worker();
  auto request = std::make_shared<Request>();
  std::lock_guard lock(worker->mutex);
  if (!worker->accepting) throw stopped_error();
  worker->loop->submit(worker->serve(request, std::move(job), slot));
  ++worker->pending;
  worker->answering.insert(slot);
  return {std::move(worker), std::move(request)};
}

void PersistentBackgroundLoopRunner::_submit_and_wait(host::Task<void> job,
                                                      const std::shared_ptr<detail::ResultSlot>& slot) {
  if (t_serving == _state.get()) {
    throw host::in_own_words(host::RuntimeError("Persistent Mem0 runtime worker cannot wait on its own loop"));
  }
  const Submitted submitted = _submit(std::move(job), slot);
  // A caller whose job is stopped cancels its request, then waits for the request's end: the
  // request may still refer to what the caller holds.
  std::stop_token stop = host::current_job_stop_token();
  bool cancelled = false;
  // A delivered answer always wins: the worker is looked at only after an empty wait.
  while (!slot->wait_for(RESULT_QUEUE_POLL_TIMEOUT, stop)) {
    if (stop.stop_requested()) {
      stop = std::stop_token();
      cancelled = true;
      submitted.worker->ask_cancel(submitted.request);
      continue;
    }
    if (submitted.worker->has_ended()) throw stopped_error();
  }
  std::exception_ptr error = slot->take_error();
  if (cancelled) throw host::CancelledError();
  if (error) std::rethrow_exception(std::move(error));
}

host::Task<void> PersistentBackgroundLoopRunner::_submit_and_await(host::Task<void> job,
                                                                   std::shared_ptr<detail::ResultSlot> slot) {
  if (host::current_loop() == nullptr) {
    // A bare io_context: the wait takes a pool thread.
    auto wait = [this, job = std::make_shared<host::Task<void>>(std::move(job)), slot] {
      _submit_and_wait(std::move(*job), slot);
    };
    co_await host::to_thread(std::move(wait));
    co_return;
  }
  const Submitted submitted = _submit(std::move(job), slot);
  bool cancelled = false;
  try {
    co_await slot->wait_on_loop();
  } catch (const host::CancelledError&) {
    cancelled = true;
  }
  if (cancelled) {
    // The request may still refer to what the awaiting task holds: its end is awaited.
    submitted.worker->ask_cancel(submitted.request);
    co_await slot->wait_on_loop();
  }
  std::exception_ptr error = slot->take_error();
  if (cancelled) throw host::CancelledError();
  if (error) std::rethrow_exception(std::move(error));
}

void PersistentBackgroundLoopRunner::shutdown() {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(_state->lock);
    worker = std::move(_state->worker);
    _state->worker.reset();
  }
  if (!worker) return;
  worker->update([&] {
    worker->detached = true;
    worker->stop_asked = true;
    if (worker->pending == 0) worker->stop_locked();
  });
  std::unique_lock lock(worker->mutex);
  worker->changed.wait_for(lock, SHUTDOWN_JOIN_TIMEOUT, [&] { return worker->ended; });
}

std::size_t PersistentBackgroundLoopRunner::pending_request_count() const {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(_state->lock);
    worker = _state->worker;
  }
  if (!worker) return 0;
  std::lock_guard lock(worker->mutex);
  return worker->pending;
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
