/*
 * Interprets a received response without changing it: as JSON, as a status error or as the next
 * URL of a redirect. Reading and resolving URLs is left to the detail helpers.
 */
#include "http/response.hpp"

#include "host/pyjson.hpp"
#include "http/detail/url_parts.hpp"

namespace http {

namespace {

// The tests run upwards, so each needs only its upper bound: 404 fails the first three and stops
// at 500.
const char* status_class_text(int status) {
  if (status < 200) return "Informational response";
  if (status < 300) return "Success";
  if (status < 400) return "Redirect response";
  if (status < 500) return "Client error";
  return "Server error";
}

// "host:port" of an absolute URL, for the error naming who refused; empty when it cannot be read.
std::string endpoint_of(const std::string& url) {
  detail::Origin origin;
  try {
    origin = detail::split_request_url(url).origin;
  } catch (const host::ValueError&) {
    // An unreadable URL must not replace the status error being built, so the endpoint is just
    // left empty.
    return {};
  }
  // The origin holds the host without brackets, so they are put back here: "::1" and "443" give
  // "[::1]:443".
  const bool ipv6 = origin.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + origin.host + "]" : origin.host) + ":" + origin.port;
}

}  // namespace

host::Json Response::json() const { return host::json_loads(text); }

void Response::raise_for_status() const {
  if (is_success()) return;
  std::string message = status_class_text(status_code);
  message += ' ';
  message += std::to_string(status_code);
  if (!reason_phrase.empty()) {
    message += ' ';
    message += reason_phrase;
  }
  message += " for " + method + ' ' + url;
  throw HTTPStatusError(std::move(message), status_code, headers, endpoint_of(url),
                        text.substr(0, HTTPStatusError::STATUS_ERROR_BODY_BYTES));
}

bool Response::is_redirect() const {
  switch (status_code) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return headers.contains("location");
    default:
      return false;
  }
}

std::optional<std::string> Response::next_url() const {
  if (!is_redirect()) return std::nullopt;
  // The dereference relies on is_redirect() having found a "Location" field; contains and get
  // match names alike.
  return detail::resolve_url(url, *headers.get("location"));
}

}  // namespace http
