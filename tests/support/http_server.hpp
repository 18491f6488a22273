// HttpServer: a small loopback HTTP/1.1 server (optionally TLS) for tests, on its own thread.
//
//   test_support::HttpServer server;                       // 127.0.0.1, a free port
//   server.route("GET", "/memories/{id}", [](const test_support::HttpRequest& r) {
//     return test_support::HttpReply::json({{"id", r.path_params.at("id")}});
//   });
//   http::AsyncClient client({.base_url = server.base_url()});
//   ... co_await client.get("memories/m1") ...
//   EXPECT_EQ(server.requests().at(0).target, "/memories/m1");
//
// Routes match the method ("*": any) and the path segment by segment; a "{name}" segment
// matches any one segment and its percent-decoded text lands in path_params. Unmatched
// requests get the fallback (by default 404 with {"detail": "Not Found"}). Every request is
// recorded, in arrival order, before its handler runs. Connections are kept alive as the
// client asks.
//
// NOTE: handlers run on the server's thread; what they capture must be safe to use from
// there (copies, atomics, or data guarded by a mutex).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "http/errors.hpp"

namespace test_support {

// One request as the server received it.
struct HttpRequest {
  std::string method;
  std::string target;  // the raw request target: "/items/a%2Fb?x=1"
  std::string path;    // the target's path, still percent-encoded: "/items/a%2Fb"
  std::vector<std::pair<std::string, std::string>> query;  // decoded ("+" read as space), in order
  std::map<std::string, std::string> path_params;          // decoded "{name}" captures
  http::Headers headers;
  std::string body;
  std::size_t connection = 0;  // which accepted connection it came on, from 1

  // The body parsed with host::json_loads (raises JSONDecodeError).
  host::Json json() const;
  // The first value of query parameter `name`, or nothing.
  std::optional<std::string> query_value(const std::string& name) const;
  // Every value of query parameter `name`, in order.
  std::vector<std::string> query_values(const std::string& name) const;
};

// What a handler answers.
struct HttpReply {
  enum class Action {
    respond,  // send the response below
    hang,     // never answer; the connection stays open until the client closes it
    close,    // close the connection without answering
    raw,      // write `body` as it is (status line and all), then close the connection
    deferred, // ask `pending` every millisecond until it fills in the reply (gates in stand-ins)
    drip,     // write `body` as it is, one byte every `drip_interval`, then close the connection
    stream,   // write `body` as it is, then each piece `next` gives until it gives nothing or
              // the client has gone, then close the connection
  };

  int status = 200;
  std::string reason;  // empty: the standard phrase of the status
  http::Headers headers;
  std::string body;
  Action action = Action::respond;
  // Close the connection right after answering, without saying so in the response (as a
  // server whose keep-alive idle time ran out would).
  bool close_after = false;
  // Action::deferred: called on the server's thread, other connections being served between
  // calls; returns true once it has replaced the reply it is given by the one to send.
  std::function<bool(HttpReply&)> pending;
  // Action::drip: the pause before each byte, and how many first bytes go out at once.
  std::chrono::milliseconds drip_interval{0};
  std::size_t drip_from = 0;
  // Action::stream: called on the server's thread for each next piece, other connections being
  // served between calls; an empty piece: none yet, asked again a millisecond later; nothing:
  // the end.
  std::function<std::optional<std::string>()> next;

  static HttpReply json(const host::Json& body, int status = 200);
  static HttpReply text(std::string body, int status = 200, std::string content_type = "text/plain");
  static HttpReply hang() { return {.action = Action::hang}; }
  static HttpReply close() { return {.action = Action::close}; }
  // Bytes that need not be valid HTTP, for clients facing a broken server.
  static HttpReply raw(std::string bytes) { return {.body = std::move(bytes), .action = Action::raw}; }
  static HttpReply deferred(std::function<bool(HttpReply&)> pending) {
    return {.action = Action::deferred, .pending = std::move(pending)};
  }
  // Bytes (status line and all) sent one at a time, `interval` apart: a server too slow to
  // trip a per-read timeout. The byte count bounds how long it takes.
  static HttpReply drip(std::string bytes, std::chrono::milliseconds interval) {
    return {.body = std::move(bytes), .action = Action::drip, .drip_interval = interval};
  }
  // A complete 200 response whose `body` is dripped as above, its header sent at once.
  static HttpReply drip_body(const std::string& body, std::chrono::milliseconds interval);
  // A 200 response of `content_type` whose body is sent chunked (RFC 9112, section 7.1), one
  // chunk for each piece `next` gives (as for Action::stream), and ends when it gives nothing:
  // a body of no declared length, endless if `next` never ends it.
  static HttpReply chunked(std::function<std::optional<std::string>()> next,
                           std::string content_type = "application/json");
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// A latch on one request of a stand-in: the request waits, unanswered, until the test calls
// release(); only then is its answer worked out, so it sees what was written meanwhile. Other
// connections are served while it waits. Thread-safe.
class RequestHold {
 public:
  // Whether the matching request has arrived and waits.
  bool is_held() const;
  // Waits until the matching request has arrived and is being held; false after `timeout`.
  bool wait_held(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Lets the held request (or the next one to match) be answered.
  void release();
  bool is_released() const;

  // For the stand-ins: the request arrived and is being held.
  void mark_held();
  // For the stand-ins: a deferred reply that answers with `answer()` once released.
  static HttpReply deferred_until_released(std::shared_ptr<RequestHold> hold, std::function<HttpReply()> answer);

 private:
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  bool _held = false;      // guarded by _mutex
  bool _released = false;  // guarded by _mutex
};

// How the server ends kept-alive connections on its own, as servers and proxies do: either side
// may close a persistent connection at any time, and a server usually closes one that stays idle
// past its limit, without telling the client first (RFC 9112 section 9.6, "Tear-down"; section
// 9.3.1: the client must then be ready to retry). Each limit is off when absent or 0.
struct KeepAliveEnd {
  // A connection with no request for this long is closed (the server's idle timeout), also
  // right after the connection was opened.
  std::chrono::milliseconds idle_limit{0};
  // Sent with every kept-alive answer as "Keep-Alive: timeout=<seconds>" (RFC 9112 section
  // 9.3 and the Keep-Alive header of HTTP/1.0 servers that many still send): how long the
  // server says it keeps an idle connection.
  std::optional<int> announced_timeout_seconds;
  // The connection is closed after this many answered requests, the last answer saying nothing.
  std::size_t requests_per_connection = 0;
  // The close is an abortive one (SO_LINGER of 0: an RST), not the orderly FIN.
  bool reset = false;
};

struct HttpServerOptions {
  KeepAliveEnd keep_alive;
  // Serve HTTPS with a self-signed certificate made at start-up.
  bool tls = false;
  // The names and addresses the certificate is valid for.
  std::string tls_subject_alt_names = "DNS:localhost,IP:127.0.0.1";
};

class HttpServer {
 public:
  // Listens on 127.0.0.1 on a free port and starts serving at once.
  explicit HttpServer(HttpServerOptions options = {});
  // Stops serving and closes every connection.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Adds a route; earlier routes win over later ones that match the same request.
  void route(std::string method, std::string pattern, HttpHandler handler);
  // Holds the next request that matches `method` ("*": any) and `pattern` (as for route())
  // after `skip` matching ones, until the hold is released; then it is routed as usual.
  std::shared_ptr<RequestHold> hold(std::string method, std::string pattern, int skip = 0);
  void set_fallback(HttpHandler handler);
  // From now on every request is handled as its route says (what it writes stays written), and
  // then `loss` may send another reply in place of the route's (nothing: the route's goes):
  // a server that applied a write and lost its answer. An empty function: none.
  using AnswerLoss = std::function<std::optional<HttpReply>(const HttpRequest&)>;
  void lose_answers(AnswerLoss loss);

  // "http://127.0.0.1:<port>" ("https://" with TLS), without a trailing "/".
  std::string base_url() const;
  std::uint16_t port() const noexcept;
  // The PEM certificate the TLS server presents (TLS only), to pass as a client's CA file.
  const std::filesystem::path& certificate_file() const;

  // Snapshots of what arrived so far.
  std::vector<HttpRequest> requests() const;
  // The one request that arrived; throws std::logic_error (failing the test) when there is
  // not exactly one.
  HttpRequest only_request() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;
  // Connections accepted and not yet ended (by either side).
  std::size_t open_connection_count() const;
  void clear_requests();

  // Waits on the caller's loop (polling) until at least `count` requests have arrived.
  // Raises host::TimeoutError when `limit` passes first.
  host::Task<void> wait_for_requests(std::size_t count,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class Impl;
  std::unique_ptr<Impl> _impl;
};

// A loopback port where nothing listens: bound by a server that is gone.
std::uint16_t closed_loopback_port();

}  // namespace test_support
