// call_on_loop: a blocking call of a task on an event loop that another thread runs, which its
// caller may give up on.
//
//   http::Response r = host::call_on_loop(loop, client.get("x"), host::current_job_stop_token(),
//                                         [] { throw Gave_up(); });
//
// The task runs on `loop`; the calling thread waits for its value or error. A call whose `stop`
// was asked before it starts never runs its task. When `stop` is asked while it waits, the task
// is cancelled and its end awaited before `gave_up()` raises: what the task held
// (a connection half read) is released by then, and nothing of it runs on after its caller left.
// NOTE: never call it on `loop`'s own thread (it would wait for itself).
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "host/async.hpp"
#include "host/event_loop.hpp"
#include "host/future.hpp"
#include "host/task.hpp"
#include "host/task_handle.hpp"

namespace host {

namespace detail {

// A call's task as the loop sees it. Loop thread only.
template <class T>
struct LoopCall {
  std::optional<TaskHandle<T>> task;
  bool cancel_asked = false;
};

template <class T>
Task<T> run_loop_call(std::shared_ptr<LoopCall<T>> call, Task<T> task) {
  call->task = create_task(std::move(task));
  // A cancellation that came before the task was made keeps it from starting.
  if (call->cancel_asked) call->task->cancel();
  co_return co_await call->task->wait();
}

template <class T>
Task<void> cancel_loop_call(std::shared_ptr<LoopCall<T>> call) {
  call->cancel_asked = true;
  if (call->task) call->task->cancel();
  co_return;
}

}  // namespace detail

template <class T, class GaveUp>
T call_on_loop(EventLoop& loop, Task<T> task, std::stop_token stop, GaveUp gave_up) {
  if (stop.stop_requested()) {
    gave_up();
    throw RuntimeError("call_on_loop: gave_up() returned");  // gave_up raises; never reached
  }
  auto call = std::make_shared<detail::LoopCall<T>>();
  Future<T> outcome = loop.submit(detail::run_loop_call<T>(call, std::move(task)));
  if (outcome.wait(stop)) return outcome.get();
  try {
    loop.submit(detail::cancel_loop_call<T>(call));
  } catch (...) {
    // A closed loop runs nothing more: its tasks ended with it.
  }
  outcome.wait();
  try {
    // Taken on this thread: an error of the task is released here (see host/future.hpp).
    (void)outcome.get();
  } catch (...) {
    // The caller gave up: what the cancelled task ended with says nothing more.
  }
  gave_up();
  throw RuntimeError("call_on_loop: gave_up() returned");  // gave_up raises; never reached
}

}  // namespace host
