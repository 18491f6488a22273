// How cancellation reaches the code: always as host::CancelledError.
//
//   auto [ec, n] = co_await stream.async_read_some(buf, as_tuple(use_awaitable));
//   if (host::is_operation_aborted(ec)) co_await host::raise_cancelled();
//
// A task is cancelled by emitting on the cancellation slot of its co_spawn (TaskHandle::cancel,
// gather, wait_for do this). Asio then aborts the operation the task is suspended in, and
// remembers the request in the task's cancellation state. Host primitives (sleep, waits on
// tasks, locks and events, to_thread, gather) turn that into CancelledError and consume the
// request, so a task that catches CancelledError may await again, as in asyncio. A request
// that arrives while the task is not suspended in a cancellable operation stays pending and is
// raised by the next host primitive the task awaits.
//
// Tasks started by the host layer (EventLoop, create_task, gather, submit) run with Asio's
// throw_if_cancelled switched off, so a pending request never surfaces as a
// boost::system::system_error from a plain co_await.
#pragma once

#include <exception>

#include <boost/system/error_code.hpp>

#include "host/task.hpp"

namespace host {

// True when `ec` reports an aborted (cancelled) Asio operation.
bool is_operation_aborted(const boost::system::error_code& ec) noexcept;

// `error` itself, or a CancelledError in its place when it holds a boost::system::system_error
// for an aborted operation. A null pointer stays null.
std::exception_ptr translate_cancellation(std::exception_ptr error);

// Rethrows `error`, as CancelledError when it is an aborted Asio operation.
// REQUIRES: error is not null.
[[noreturn]] void rethrow_as_cancelled_if_aborted(std::exception_ptr error);

// Consumes the current task's cancellation request and throws CancelledError. Await it
// (outside a catch block) after a raw Asio operation reported operation_aborted, so the
// request is not raised a second time by the next host primitive.
Task<void> raise_cancelled();

// Raises CancelledError (consuming the request) when a cancellation request is pending for the
// current task; otherwise returns at once without suspending.
Task<void> checkpoint();

}  // namespace host
