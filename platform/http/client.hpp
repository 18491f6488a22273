// AsyncClient: the project's asynchronous HTTP/1.1 client (plain and TLS), with a base URL,
// default headers, per-step timeouts, optional redirect following and a keep-alive
// connection pool.
//
//   http::AsyncClient client({.base_url = "http://127.0.0.1:8000/api",
//                             .headers = {{"Authorization", "Token k"}},
//                             .timeout = std::chrono::seconds(300),
//                             .total_timeout = std::chrono::seconds(300)});
//   http::Response r = co_await client.get("memories", {.params = {{"user_id", "u1"}}});
//   r.raise_for_status();
//   co_await client.post("search", {.json = host::Json{{"query", "tea"}}});
//
// Errors (http/errors.hpp): ConnectError (refused connection, name resolution or TLS
// handshake failure, no descriptor left for a socket), ConnectTimeout / WriteTimeout /
// ReadTimeout (a step that made no progress within the timeout, or the request passed its total
// timeout), PoolTimeout (no connection free within the total timeout, see
// max_connections_per_origin), WriteError / ReadError (the connection broke; a WriteError or
// WriteTimeout comes before any byte of the request was written, PartlySentError and
// PartlySentTimeout after part of it was), ProtocolError
// (the server did not speak HTTP/1.1; ResponseTooLargeError for a body longer than
// max_response_bytes),
// TooManyRedirects. A bad URL (or redirect location),
// a method that is not an HTTP token, or a header name or value that would break the request
// (a CR, LF or NUL in it) raises host::ValueError before anything is sent. The base URL and
// the default headers are read and checked once, when they are set (construction,
// set_base_url, update_headers), not on every request.
// A cancelled request raises host::CancelledError and drops its connection. Status codes
// never raise by themselves: call Response::raise_for_status().
//
// NOTE: requests must be awaited on an event loop (host::EventLoop or any Asio io_context).
// Many may run at once on one client: each takes an idle pooled connection to its origin or
// opens a new one (within the process's max_connections_per_origin, when set; later ones wait
// for a turn), and gives it back when the response allows keep-alive ("Connection: close" ends
// it, as do bytes past the answer and "Keep-Alive: max=<n>" used up; interim 1xx answers before
// the final one are read and dropped). Idle connections belong to the loop that opened them and
// are closed at their expiry, or when the client or that loop goes.
// Requests may run on loops of several threads at once (the pool keeps each loop's connections
// apart, under a lock); the setters (set_base_url, update_headers) must not run while requests do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/json.hpp"
#include "host/task.hpp"
#include "http/errors.hpp"
#include "http/response.hpp"

namespace http {

// "No time limit" for ClientOptions::timeout and RequestOptions::timeout.
inline constexpr std::chrono::milliseconds NO_TIMEOUT = std::chrono::milliseconds::max();

// The largest response body a client reads unless told otherwise: 256 MiB.
inline constexpr std::uint64_t DEFAULT_MAX_RESPONSE_BYTES = 256ull * 1024 * 1024;

struct ClientOptions {
  // Base of relative request URLs (see join_url in http/url.hpp); empty: every request needs
  // an absolute URL. Raises host::ValueError at construction when it is not an http(s) URL.
  std::string base_url;
  // Sent with every request; a request's own header of the same name replaces one of these.
  Headers headers;
  // Limit for each I/O step: name resolution plus connect, TLS handshake, writing the request,
  // and each read of the response (the limit is on a read that makes no progress, not on
  // the whole body).
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  // Limit for a whole request: connecting, sending it and reading its whole response (and the
  // redirects followed) together. A server that answers a byte at a time, each within the
  // per-step timeout, is cut when this passes, with the timeout error of the step in progress
  // (ConnectTimeout, WriteTimeout or ReadTimeout). NO_TIMEOUT: the per-step limit alone.
  std::chrono::milliseconds total_timeout = NO_TIMEOUT;
  // Off: a 3xx comes back as the response. On: 301/302/303/307/308 with a Location are
  // followed up to max_redirects times (303, and 301/302 after a POST, become a GET without
  // body; Authorization, Proxy-Authorization and Cookie are dropped when the origin
  // changes), then TooManyRedirects.
  bool follow_redirects = false;
  int max_redirects = 20;
  // TLS: verify the server's certificate chain and host name.
  bool verify = true;
  // PEM file of certificates to trust instead of the system's store (tests, private CAs).
  std::optional<std::string> ca_file;
  // Connections to each origin the whole process may hold for clients with a bound, counted
  // over every such client, on every loop: each carrying a request, or idle in its client's pool.
  // A request of this client that finds no idle connection of its own takes a new one only while
  // the process holds fewer than this many there; otherwise an idle connection of another client
  // or loop is closed to make room, or the request waits, holding no thread, for a connection to
  // come free (first come, first served; a request of a client with a lower bound lets later
  // ones with a higher bound pass), within its total timeout (PoolTimeout past it); a waiter
  // cancelled leaves the queue. Clients of one origin with different bounds: the process holds
  // at most the highest. 0: no bound, and this client's connections are not counted.
  std::size_t max_connections_per_origin = 0;
  // Idle connections kept per origin, and how long one may stay idle before it is closed. The
  // expiry stays below the idle limits common servers and proxies close at (5 s and more), so
  // the client stops using a connection before its server closes it; a server that announces
  // a shorter one ("Keep-Alive: timeout=<s>") has its connections kept half that. A timer on the
  // connection's loop closes it when its time is up.
  std::size_t max_idle_per_origin = 20;
  std::chrono::milliseconds keepalive_expiry = std::chrono::seconds(2);
  // A response whose body is longer is refused with ResponseTooLargeError (a ProtocolError)
  // "Response body from <host:port> exceeds <n> bytes" as soon as its declared length (or the
  // bytes read) pass the limit: an answer is never buffered without bound.
  std::uint64_t max_response_bytes = DEFAULT_MAX_RESPONSE_BYTES;
};

struct RequestOptions {
  // Query parameters: a JSON mapping, written by add_query_params (http/url.hpp): text as
  // is, numbers as decimal text, true/false, null as an empty value, lists as repeated keys,
  // mappings as JSON text. Null or empty: no parameters are added.
  host::Json params;
  // Body written as compact JSON (UTF-8), with "Content-Type: application/json" unless the
  // request sets its own Content-Type.
  std::optional<host::Json> json;
  // Raw body, sent as it is. Raises host::ValueError when json is set too.
  std::optional<std::string> content;
  // Extra headers; each replaces a default header of the same name.
  Headers headers;
  // Replace the client's timeout, total_timeout and max_response_bytes for this request.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::uint64_t> max_response_bytes;
  // A body its caller has already written as compact JSON: sent as it is, with the
  // Content-Type a `json` body gets. Raises host::ValueError beside `json` or `content`.
  std::optional<std::string> json_text;
  // The request changes nothing on the server whatever its method (a model call, a search sent
  // as a POST). Sent on a reused connection that the server closes before any byte of the answer
  // came, it goes once more on a new connection, within its total timeout, as a GET does. A
  // request without it that the server may have read is never sent twice.
  bool replay_safe = false;
};

class AsyncClient {
 public:
  // Raises host::ValueError for a base URL that is not an http(s) URL and for a default header
  // that would break a request. Does no I/O.
  explicit AsyncClient(ClientOptions options = {});
  // Closes the idle connections. Requests still running keep what they need alive.
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;
  // A moved-from client may only be destroyed or assigned to.
  AsyncClient(AsyncClient&&) noexcept = default;
  AsyncClient& operator=(AsyncClient&&) noexcept = default;

  // Sends one request and reads its response. `method` is sent as given ("GET", "POST", ...);
  // `url` is absolute or relative to the base URL. Raises the errors listed above.
  // NOTE: the base URL, headers and options are read when the task starts, not at the call.
  host::Task<Response> request(std::string method, std::string url, RequestOptions options = {});

  host::Task<Response> get(std::string url, RequestOptions options = {});
  host::Task<Response> post(std::string url, RequestOptions options = {});
  host::Task<Response> put(std::string url, RequestOptions options = {});
  host::Task<Response> patch(std::string url, RequestOptions options = {});
  host::Task<Response> delete_(std::string url, RequestOptions options = {});

  const std::string& base_url() const noexcept;
  // Replaces the base URL for later requests. Raises host::ValueError when it is not an
  // http(s) URL (the client is then unchanged). Empty: no base URL.
  void set_base_url(std::string base_url);

  const Headers& headers() const noexcept;
  // Merges `headers` into the default headers: each replaces the default of the same name
  // (case-insensitively, at its place); the others stay. Raises host::ValueError for a header
  // that would break a request (the client is then unchanged).
  void update_headers(const Headers& headers);

  std::chrono::milliseconds timeout() const noexcept;
  std::chrono::milliseconds total_timeout() const noexcept;
  bool follow_redirects() const noexcept;

  // Closes every idle connection now (the client stays usable; later requests connect anew).
  void close_idle_connections();

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace http
