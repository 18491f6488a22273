/*
 * Recognises an aborted Asio operation by either of two error codes and turns it into
 * CancelledError, whether it arrives as a stored exception or as a request pending in the task's
 * cancellation state. checkpoint() tests that state and leaves clearing it and throwing to
 * raise_cancelled().
 */
#include "host/cancellation.hpp"

#include <cassert>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "host/errors.hpp"

namespace host {

bool is_operation_aborted(const boost::system::error_code& ec) noexcept {
  return ec == boost::asio::error::operation_aborted ||
         ec == boost::system::errc::operation_canceled;
}

std::exception_ptr translate_cancellation(std::exception_ptr error) {
  if (!error) return error;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (is_operation_aborted(e.code())) return std::make_exception_ptr(CancelledError());
  } catch (...) {
  }
  // A system_error with another code also ends up here, so the caller gets the original exception
  // object back unchanged.
  return error;
}

void rethrow_as_cancelled_if_aborted(std::exception_ptr error) {
  assert(error);
  std::rethrow_exception(translate_cancellation(std::move(error)));
}

Task<void> raise_cancelled() {
  co_await boost::asio::this_coro::reset_cancellation_state();
  throw CancelledError();
}

Task<void> checkpoint() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_await raise_cancelled();
}

}  // namespace host
