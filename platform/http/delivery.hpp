// Whether a request that failed may still have been applied by its server: the one rule every
// writer over HTTP follows before it reads back what it wrote or answers the failure.
//
//   std::optional<std::string> cause = http::applied_despite_failure(*error);
//   if (!cause) throw;               // nothing was applied: the failure is the answer
//   ... read back the write's own rows; log or raise naming *cause ...
//
// Not applied:
//   - the request never reached its server: no connection, none free in time, its sending broke
//     or made no progress before any byte was written (WriteError, WriteTimeout), or its job
//     stopped before it was sent (UnsentTimeout);
//   - a complete answer whose status says, by HTTP's own meaning, that the request was not
//     processed: every 4xx (429 Too Many Requests included), 501 Not Implemented, 503 Service
//     Unavailable and 505 HTTP Version Not Supported (RFC 9110 section 15.5, 15.6.2, 15.6.4,
//     15.6.6; RFC 6585 section 4).
// May have been applied, with its cause:
//   "no_answer"          the connection broke or the peer stopped speaking HTTP after the
//                        request went out whole, or its sending broke off after part of it
//                        was written (PartlySentError): a server may act on what arrived
//   "request_timeout"    no answer in time after the request went out, in whole or in part
//   "status_<n>"         any other 5xx (500, 502, 504, ...): the server or a gateway failed,
//                        possibly after the work was done
//   "unreadable_answer"  a success answer whose body could not be read (Response::json's
//                        JSONDecodeError): the write was done, its answer is unknown
// Any other failure (the library's own checks, a refused URL) applied nothing.
//
// May still land after the failure was seen, so a read-back that finds nothing of it yet says
// "not yet", never "never": "no_answer" and "request_timeout" (a server goes on with a request
// whose connection closed) and "status_504" (the gateway gave up waiting, the server did not).
// The other causes came after the server was done: what a read-back finds then is final.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/errors.hpp"

namespace http {

// The cause of a success whose body could not be read, for a caller that reads it itself.
inline constexpr std::string_view UNREADABLE_ANSWER = "unreadable_answer";

// Whether `failure` left its server untouched: no byte of the request was written.
bool request_never_sent(const host::BaseException& failure) noexcept;

// Whether a complete answer with `status_code` says the request was not processed.
bool status_means_not_processed(int status_code) noexcept;

// The cause a request answered with `status_code` (a failure status) may have been applied by,
// or nothing when the status says it was not processed.
std::optional<std::string> applied_despite_status(int status_code);

// The cause a request that failed with `failure` may have been applied by, or nothing.
std::optional<std::string> applied_despite_failure(const host::BaseException& failure);

// Whether a write lost by `cause` (one applied_despite_* named) may still be applied later.
bool may_still_land(std::string_view cause) noexcept;

}  // namespace http
