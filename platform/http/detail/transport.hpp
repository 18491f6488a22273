// Internal to the HTTP layer; do not include directly.
//
// One HTTP/1.1 connection (plain or TLS) and the request/response exchange over it. All
// Boost.System, Beast and OpenSSL errors are turned into the http error kinds here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "host/task.hpp"
#include "http/detail/url_parts.hpp"
#include "http/errors.hpp"

namespace boost::asio {
class execution_context;
}

namespace http::detail {

// A request as it goes on the wire. `headers` is complete (Host included); Content-Length is
// added from `body`.
struct WireRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::optional<std::string> body;
  // Its sender says it changes nothing on the server whatever its method (a search sent as a
  // POST): like an idempotent method, it may go again when its connection closes unanswered.
  bool replay_safe = false;
};

struct WireResponse {
  int status_code = 0;
  std::string reason_phrase;
  Headers headers;
  std::string body;
  // The connection may serve another request: the server keeps it open, the answer was read to
  // its end with nothing after it, and the requests the server said it takes on it are not used up.
  bool keep_alive = false;
  // How long the server keeps the connection open while idle, when it says so
  // ("Keep-Alive: timeout=<seconds>").
  std::optional<std::chrono::milliseconds> keep_alive_timeout;
};

// The idle time a "Keep-Alive" header value announces ("timeout=5, max=100": 5 s), or nothing
// when it names none or names it badly.
std::optional<std::chrono::milliseconds> announced_idle_timeout(std::string_view keep_alive);
// The number of requests a "Keep-Alive" header value says the connection takes ("timeout=5,
// max=100": 100), or nothing when it names none or names it badly.
std::optional<long long> announced_request_limit(std::string_view keep_alive);

// "host:port" of `origin` ("[::1]:443" for an IPv6 address), as errors name it.
std::string peer_of(const Origin& origin);

// When the I/O steps of one request must end: each within `step` of its start, and all of
// them by the request's deadline, `total` after the request began.
class TimeLimits {
 public:
  using Clock = std::chrono::steady_clock;
  // NO_TIMEOUT (http/client.hpp) for either: no such limit.
  TimeLimits(std::chrono::milliseconds step, std::chrono::milliseconds total);

  // When the next step, starting now, must end; nothing when neither limit applies.
  std::optional<Clock::time_point> step_end() const;
  // Whether the request's deadline has passed.
  bool past_deadline() const;
  // When the whole request must have ended; nothing without a total timeout.
  std::optional<Clock::time_point> deadline() const { return _deadline; }
  // What a step that timed out says after its own text: the total timeout, when the
  // deadline ended it; nothing otherwise.
  std::string cause() const;

 private:
  std::chrono::milliseconds _step;
  std::chrono::milliseconds _total;
  std::optional<Clock::time_point> _deadline;
};

// The client's TLS settings, shared by its TLS connections.
class TlsContext;
// Raises ConnectError when the CA file cannot be loaded.
std::shared_ptr<TlsContext> make_tls_context(bool verify, const std::optional<std::string>& ca_file);

class Connection {
 public:
  virtual ~Connection() = default;

  // Sends `request` and reads the whole response, every step within `limits`. A body longer than `max_body_bytes` is refused (ProtocolError) as soon as its length is
  // known or reached, never buffered whole. Raises the http transport kinds, or
  // host::CancelledError when the task is cancelled; in either case the connection must not be
  // used again.
  // REQUIRES: the connection and `request` outlive the call (a request sent again on a new
  // connection is not copied); the connection runs on the executor that opened it.
  virtual host::Task<WireResponse> exchange(const WireRequest& request, TimeLimits limits,
                                            std::uint64_t max_body_bytes) = 0;

  const Origin& origin() const noexcept { return _origin; }
  boost::asio::execution_context& context() const;
  const boost::asio::any_io_executor& executor() const noexcept { return _executor; }

  // Set by exchange(): it failed because the peer had closed the connection before sending
  // anything back, either before the request went out (a reused connection found closed, or
  // a write that broke) or, for a request that may go twice (an idempotent method: GET, HEAD,
  // OPTIONS, PUT, DELETE; or one marked replay_safe), after it, so the request can be sent
  // again on a new connection. A write the server may have read is never sent twice.
  bool closed_before_response = false;

 protected:
  Connection(Origin origin, boost::asio::any_io_executor executor)
      : _origin(std::move(origin)), _executor(std::move(executor)) {}

 private:
  Origin _origin;
  boost::asio::any_io_executor _executor;
};

// Resolves, connects and (for https) does the TLS handshake, each step within `limits`, on
// the awaiting coroutine's executor. `tls` is required for an https origin.
// Raises ConnectError, ConnectTimeout or host::CancelledError.
host::Task<std::unique_ptr<Connection>> open_connection(Origin origin, std::shared_ptr<TlsContext> tls,
                                                        TimeLimits limits);

// Where open_connection gets its connections instead of the network: the fuzz targets answer
// every request from memory through it. The opener runs on the awaiting coroutine's executor.
using ConnectionOpener = std::function<host::Task<std::unique_ptr<Connection>>(Origin origin)>;

// Sends every connection opened from now on to `opener` (empty: the network again).
// REQUIRES: no request is running; the opener is read without a lock.
void replace_connection_opener(ConnectionOpener opener);

}  // namespace http::detail
