/*
 * Runs a task body with Asio's own cancellation throw switched off first, and rethrows an escaping
 * exception, translated, once the handler has ended.
 */
#include "host/detail/guarded.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "host/cancellation.hpp"

namespace host::detail {

Task<void> guarded(Task<void> body) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr error;
  try {
    co_await std::move(body);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) rethrow_as_cancelled_if_aborted(error);
}

}  // namespace host::detail
