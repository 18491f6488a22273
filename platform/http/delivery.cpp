/*
 * Sorts a failed request by whether its server may have applied it, and names the cause if so.
 * applied_despite_failure tests the exception's dynamic type and hands status failures to
 * applied_despite_status; a caller can pass the resulting cause to may_still_land. No state is
 * kept between calls.
 */
#include "http/delivery.hpp"

#include "host/json_decode_error.hpp"
#include "http/errors.hpp"

namespace http {

bool request_never_sent(const host::BaseException& failure) noexcept {
  // Pointer casts yield null on a mismatch instead of throwing, and they match derived types too.
  return dynamic_cast<const ConnectError*>(&failure) != nullptr ||
         dynamic_cast<const ConnectTimeout*>(&failure) != nullptr ||
         dynamic_cast<const PoolTimeout*>(&failure) != nullptr ||
         dynamic_cast<const WriteError*>(&failure) != nullptr ||
         dynamic_cast<const WriteTimeout*>(&failure) != nullptr ||
         dynamic_cast<const UnsentTimeout*>(&failure) != nullptr;
}

bool status_means_not_processed(int status_code) noexcept {
  return (status_code >= 400 && status_code < 500) || status_code == 501 || status_code == 503 ||
         status_code == 505;
}

std::optional<std::string> applied_despite_status(int status_code) {
  // A status outside 4xx and 5xx is no failure of the server's; one that does not mark the
  // request unprocessed may come after the work was done.
  if (status_code < 400 || status_means_not_processed(status_code)) return std::nullopt;
  // may_still_land compares this text literally: 504 must give "status_504".
  return "status_" + std::to_string(status_code);
}

std::optional<std::string> applied_despite_failure(const host::BaseException& failure) {
  if (const auto* status = dynamic_cast<const HTTPStatusError*>(&failure))
    return applied_despite_status(status->status_code());
  if (dynamic_cast<const host::JSONDecodeError*>(&failure) != nullptr) return std::string(UNREADABLE_ANSWER);
  // Must precede the wider tests below: a never-sent failure that is also a TimeoutException or
  // TransportError would otherwise get a cause.
  if (request_never_sent(failure)) return std::nullopt;
  if (dynamic_cast<const TimeoutException*>(&failure) != nullptr) return "request_timeout";
  if (dynamic_cast<const TransportError*>(&failure) != nullptr) return "no_answer";
  return std::nullopt;
}

bool may_still_land(std::string_view cause) noexcept {
  // Exact match, so "status_502" and "unreadable_answer" give false.
  return cause == "no_answer" || cause == "request_timeout" || cause == "status_504";
}

}  // namespace http
