// Response: one HTTP response as the client received it.
//
//   http::Response r = co_await client.get("memories");
//   r.raise_for_status();                          // HTTPStatusError for every non-2xx
//   host::Json body = r.json();                     // JSONDecodeError when it is not JSON
//   auto type = r.headers.get("content-type");      // names compare without regard to case
#pragma once

#include <optional>
#include <string>

#include "host/json.hpp"
#include "http/errors.hpp"

namespace http {

struct Response {
  int status_code = 0;
  std::string reason_phrase;  // as the server sent it; may be empty
  Headers headers;
  std::string text;           // the body, bytes as received (no charset conversion)
  std::string method;         // of the request that produced this response
  std::string url;            // that request's absolute URL

  // The body decoded as JSON (host::json_loads). Raises host::JSONDecodeError, a
  // host::ValueError, when it is not JSON (an empty body included).
  host::Json json() const;

  // Raises HTTPStatusError, carrying status_code, headers, the "host:port" of url and the head of
  // the body, for every status outside 200-299: 1xx, unfollowed 3xx, 4xx, 5xx. Its message names
  // the status, the method and the URL, e.g. "Client error 404 Not Found for GET http://h/memories/x".
  void raise_for_status() const;

  // 200-299.
  bool is_success() const noexcept { return status_code >= 200 && status_code < 300; }
  // 301, 302, 303, 307 or 308 with a "Location" header.
  bool is_redirect() const;
  // The "Location" of a redirect resolved against url; nothing when is_redirect() is false.
  // Raises host::ValueError when the location cannot be read as a URL.
  std::optional<std::string> next_url() const;
};

}  // namespace http
