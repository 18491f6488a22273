// Internal to mem0; do not include directly.
//
// run_on_provider_loop: runs an asynchronous call of the built-in providers (the OpenAI-
// compatible invokers) to its end from synchronous engine code, on one process-wide event
// loop kept in a thread of its own ("mem0-providers"), started on first use and stopped at
// process exit.
//
//   std::string text = mem0::detail::run_on_provider_loop(invoker->invoke(messages)).text;
//
// Every call shares that loop, so the invokers' connections are reused from call to call and
// each invoker is only ever used from that one thread. Calls from several threads run side by
// side on the loop; each caller blocks until its own call has ended and receives its value or
// its error. A caller running as a worker job whose awaiting task gives up (its operation's limit
// passed: host::current_job_stop_token) cancels its call, which closes the call's connection,
// and raises host::TimeoutError. Raises host::RuntimeError when called from the loop's own
// thread (it would wait for itself).
#pragma once

#include <utility>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/library_cause.hpp"
#include "host/loop_call.hpp"
#include "host/task.hpp"

namespace mem0::detail {

// The running provider loop (started on first call).
host::EventLoop& provider_loop();
// Throws host::RuntimeError when the calling thread is the provider loop's thread.
void check_not_on_provider_loop();

template <class T>
T run_on_provider_loop(host::Task<T> task) {
  check_not_on_provider_loop();
  return host::call_on_loop(provider_loop(), std::move(task), host::current_job_stop_token(), [] {
    throw host::in_own_words(host::TimeoutError("The operation that made the model call passed its deadline"));
  });
}

}  // namespace mem0::detail
