/*
 * Serves HTTP/1.1, or HTTPS with a self-signed certificate, on a free loopback port, so that tests
 * can script what a client meets. One background thread runs an io_context: an accept coroutine
 * spawns a session per connection, which reads a request, records it, gets a reply from a hold or
 * a route's handler, and plays that reply out whole, dripped, streamed, raw, deferred or not at
 * all. Test threads change routes and holds and read the recorded requests through the same
 * object, under one mutex. Handlers run on the server's thread, so one that blocks stalls the
 * other connections too.
 */
#include "support/http_server.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_certificate.hpp"

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

// ---- HttpRequest / HttpReply ------------------------------------------------------------------

host::Json HttpRequest::json() const { return host::json_loads(body); }

// The first of several equal names wins. A name present without a value gives an empty string,
// which differs from the nullopt of an absent name.
std::optional<std::string> HttpRequest::query_value(const std::string& name) const {
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return std::nullopt;
}

// Keeps the order of the query string and its duplicates: "a=1&b=2&a=3" gives {"1", "3"} for "a",
// and an absent name gives an empty vector.
std::vector<std::string> HttpRequest::query_values(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : query)
    if (key == name) values.push_back(value);
  return values;
}

HttpReply HttpReply::json(const host::Json& body, int status) {
  HttpReply reply;
  reply.status = status;
  reply.headers.add("Content-Type", "application/json");
  reply.body = host::json_dumps(body);
  return reply;
}

// Builds the head by hand and sets drip_from to its size, so drip() sends the status line and
// fields in one write and paces the body's bytes alone.
HttpReply HttpReply::drip_body(const std::string& body, std::chrono::milliseconds interval) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  HttpReply reply = drip(head + body, interval);
  reply.drip_from = head.size();
  return reply;
}

// Wraps `next` so that each piece it returns leaves as one HTTP chunk: the size in hexadecimal,
// the data, then a line end. A piece of 26 bytes goes out as "1a\r\n", the 26 bytes and "\r\n".
HttpReply HttpReply::chunked(std::function<std::optional<std::string>()> next, std::string content_type) {
  HttpReply reply;
  reply.action = Action::stream;
  reply.body = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Shared, because copying the reply copies the std::function with its captures. With a plain
  // bool each copy would keep its own idea of whether the stream had ended.
  auto ended = std::make_shared<bool>(false);
  reply.next = [next = std::move(next), ended]() -> std::optional<std::string> {
    if (*ended) return std::nullopt;
    std::optional<std::string> piece = next();
    // The terminating chunk still has to be written as a piece, so the end is reported one call
    // later; `next` is not called again once it has returned nothing.
    if (!piece) {
      *ended = true;
      return std::string("0\r\n\r\n");  // the last chunk
    }
    // An empty piece passes through unframed, since a chunk of size 0 would end the body.
    // stream_pieces() takes it to mean that nothing is ready yet and asks again.
    if (piece->empty()) return piece;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece->size());
    return size + *piece + "\r\n";
  };
  return reply;
}

HttpReply HttpReply::text(std::string body, int status, std::string content_type) {
  HttpReply reply;
  reply.status = status;
  reply.headers.add("Content-Type", std::move(content_type));
  reply.body = std::move(body);
  return reply;
}

// ---- RequestHold ------------------------------------------------------------------------------

bool RequestHold::is_held() const {
  std::lock_guard lock(_mutex);
  return _held;
}

// Returns true at once when a request is already held: _held is never set back, so a request that
// arrived before the wait is not missed.
bool RequestHold::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, timeout, [this] { return _held; });
}

// Notifies nobody, because no thread sleeps on this flag: the session that holds the request polls
// is_released() about once a millisecond.
void RequestHold::release() {
  std::lock_guard lock(_mutex);
  _released = true;
}

bool RequestHold::is_released() const {
  std::lock_guard lock(_mutex);
  return _released;
}

void RequestHold::mark_held() {
  {
    std::lock_guard lock(_mutex);
    _held = true;
  }
  _changed.notify_all();
}

// Marks the hold as held right away, while the reply is still being built, so a waiting test wakes
// as soon as the request is taken. The returned reply is then polled by serve(), and `answer` runs
// on the server's thread after the release, not before.
HttpReply RequestHold::deferred_until_released(std::shared_ptr<RequestHold> hold, std::function<HttpReply()> answer) {
  hold->mark_held();
  return HttpReply::deferred([hold = std::move(hold), answer = std::move(answer)](HttpReply& reply) {
    if (!hold->is_released()) return false;
    reply = answer();
    return true;
  });
}

// ---- Server -----------------------------------------------------------------------------------

namespace {

// Completions come back as a tuple with the error code first instead of throwing, so a client that
// disconnects is an ordinary branch in the coroutines below.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Drops one leading "/" and splits at the others, keeping empty segments: "/a/b" gives "a", "b";
// "/a/" gives "a", ""; "/" gives a single "". A trailing slash therefore makes a different path.
// The views point into `path`, whose storage must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Text with a malformed escape is returned as it stands, so a bad "%" in a request's path compares
// literally instead of failing the request.
std::string decode(std::string_view text) {
  auto pct = urls::make_pct_string_view(text);
  return pct ? pct->decode() : std::string(text);
}

// A method ("*" for any) and a path pattern already split into segments. A segment such as "{id}"
// captures whatever stands in its place; the others must be equal after decoding. The number of
// segments must agree, so a capture never spans a "/".
struct Route {
  std::string method;
  std::vector<std::string> pattern;
  HttpHandler handler;

  // Fills the captures into `request` when the route matches.
  bool match(HttpRequest& request) const {
    if (method != "*" && method != request.method) return false;
    // Split before decoding, so an escaped slash stays inside its segment: "/items/a%2Fb" has two
    // segments, and a capture of the second gives "a/b".
    const auto segments = split_path(request.path);
    if (segments.size() != pattern.size()) return false;
    // Collected aside and moved into the request on a full match, so a route that fails at a later
    // segment leaves path_params untouched for the next route tried.
    std::map<std::string, std::string> captures;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& part = pattern[i];
      // The size check makes "{}" a literal segment, as it has no name to capture under.
      if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
        captures[part.substr(1, part.size() - 2)] = decode(segments[i]);
      } else if (part != decode(segments[i])) {
        return false;
      }
    }
    request.path_params = std::move(captures);
    return true;
  }
};

HttpReply not_found(const HttpRequest&) { return HttpReply::json({{"detail", "Not Found"}}, 404); }

}  // namespace

class HttpServer::Impl {
 public:
  // The socket is bound and listening, and the port known, before the thread starts, so a client
  // may connect as soon as the constructor returns. The accept loop is spawned first as well:
  // run() returns at once on an io_context that has no work.
  explicit Impl(HttpServerOptions options) : _keep_alive(options.keep_alive) {
    if (options.tls) {
      _cert_dir.emplace();
      auto cert = make_self_signed_certificate(_cert_dir->path(), options.tls_subject_alt_names);
      _certificate_file = cert.certificate_file;
      _tls.emplace(ssl::context::tls_server);
      _tls->use_certificate_chain_file(cert.certificate_file.string());
      _tls->use_private_key_file(cert.key_file.string(), ssl::context::pem);
    }
    // Port 0 lets the system choose a free port; the number is read back from the acceptor after
    // the bind.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    _acceptor.open(endpoint.protocol());
    _acceptor.set_option(tcp::acceptor::reuse_address(true));
    _acceptor.bind(endpoint);
    _acceptor.listen();
    _port = _acceptor.local_endpoint().port();
    // Sessions catch their own errors; nothing reaches these handlers.
    asio::co_spawn(_io, accept_loop(), [](std::exception_ptr) {});
    _thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "http-test-srv");
      _io.run();
    });
  }

  // stop() makes run() return after the handler in progress, without waiting for open sessions to
  // finish. The join must come before the members go, since the thread uses them.
  ~Impl() {
    _io.stop();
    _thread.join();
    // The acceptor, then the io_context with every session in it, go with the members.
  }

  std::string base_url() const {
    return std::string(_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(_port);
  }

  std::uint16_t port() const noexcept { return _port; }

  const std::filesystem::path& certificate_file() const {
    if (!_tls) throw std::logic_error("the server does not use TLS");
    return _certificate_file;
  }

  // Routes are tried in the order added and the first match wins, so a specific pattern has to be
  // added before a wider one that also covers it. Adding routes while the server is running is
  // allowed.
  void route(std::string method, std::string pattern, HttpHandler handler) {
    std::vector<std::string> parts;
    for (auto part : split_path(pattern)) parts.emplace_back(part);
    std::lock_guard lock(_mutex);
    _routes.push_back({std::move(method), std::move(parts), std::move(handler)});
  }

  void lose_answers(HttpServer::AnswerLoss loss) {
    std::lock_guard lock(_mutex);
    _loss = std::move(loss);
  }

  // Answers requests that no route takes. An empty handler brings back the default 404.
  void set_fallback(HttpHandler handler) {
    std::lock_guard lock(_mutex);
    _fallback = std::move(handler);
  }

  // Shares its matching with route() but stores no handler: a hold only delays the request, which
  // is dispatched to the ordinary routes once released.
  std::shared_ptr<RequestHold> hold(std::string method, std::string pattern, int skip) {
    std::vector<std::string> parts;
    for (auto part : split_path(pattern)) parts.emplace_back(part);
    auto hold = std::make_shared<RequestHold>();
    std::lock_guard lock(_mutex);
    _holds.push_back({Route{std::move(method), std::move(parts), nullptr}, skip, hold});
    return hold;
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
  }

  std::size_t request_count() const {
    std::lock_guard lock(_mutex);
    return _requests.size();
  }

  std::size_t connection_count() const { return _connections.load(); }
  std::size_t open_connection_count() const { return _open.load(); }

  void clear_requests() {
    std::lock_guard lock(_mutex);
    _requests.clear();
  }

 private:
  host::Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await _acceptor.async_accept(use_tuple);
      if (ec) co_return;  // the server is stopping
      // Numbers start at 1 and count accepted sockets, including TLS connections whose handshake
      // then fails; the number ends up in HttpRequest::connection.
      const std::size_t number = ++_connections;
      if (_keep_alive.reset) {
        // Every close of this connection, the server's or its stopping, is an RST.
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
      }
      if (_tls) {
        asio::co_spawn(_io, tls_session(std::move(socket), number), [](std::exception_ptr) {});
      } else {
        asio::co_spawn(_io, serve(beast::tcp_stream(std::move(socket)), number), [](std::exception_ptr) {});
      }
    }
  }

  // The handshake runs in the connection's own coroutine, so a client that stalls in it does not
  // keep the accept loop from taking others.
  host::Task<void> tls_session(tcp::socket socket, std::size_t number) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *_tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;  // e.g. a client that refused our certificate
    co_await serve(std::move(stream), number);
  }

  // Serves one connection, plain or TLS, one request at a time until an error, a reply that ends
  // the connection or the request limit. Returning destroys the stream and with it the socket,
  // which is how the connection gets closed on these paths.
  template <class Stream>
  host::Task<void> serve(Stream stream, std::size_t number) {
    ++_open;
    // Decrements in a destructor so that each of the many co_returns below, and an exception,
    // counts the connection out.
    struct Ended {
      std::atomic<std::size_t>& open;
      ~Ended() { --open; }
    } ended{_open};
    // Lives across requests because a read may take in bytes of the next pipelined request; they
    // must stay for the next turn of the loop.
    beast::flat_buffer buffer;
    for (std::size_t answered_here = 0;; ++answered_here) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Allows bodies up to 64 MiB (67,108,864 bytes). A larger one makes the read fail, and the
      // connection ends without an answer.
      parser.body_limit(64 * 1024 * 1024);
      auto& lowest = beast::get_lowest_layer(stream);
      // The idle limit runs until the next request is read whole.
      if (_keep_alive.idle_limit.count() > 0) lowest.expires_after(_keep_alive.idle_limit);
      auto [read_ec, read_bytes] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
      // The timeout would otherwise stay armed and could cut a held, dripped or slow answer that
      // is still being written.
      lowest.expires_never();
      if (read_ec) co_return;  // the client closed the connection, sent garbage, or idled too long

      auto& message = parser.get();
      const auto received = std::chrono::steady_clock::now();
      HttpRequest request = record(message, number);
      HttpReply reply = answer(std::move(request));
      // Noted before the loop, which replaces the action; report_if_slow() is skipped for replies
      // that were delayed on purpose.
      const bool held = reply.action == HttpReply::Action::deferred;
      while (reply.action == HttpReply::Action::deferred) {
        // Copied out because the call assigns a new value to `reply`, which would destroy the
        // function held in it while that function is still running.
        auto pending = reply.pending;
        if (pending(reply)) continue;  // the reply was filled in (and may defer again)
        // Waits on a timer rather than sleeping, so the single thread serves other connections in
        // the meantime, including a request that may lead to the release.
        asio::steady_timer timer(_io, std::chrono::milliseconds(1));
        co_await timer.async_wait(use_tuple);
      }

      if (reply.action == HttpReply::Action::close) co_return;
      if (reply.action == HttpReply::Action::raw) {
        co_await asio::async_write(stream, asio::buffer(reply.body), use_tuple);
        co_return;
      }
      if (reply.action == HttpReply::Action::drip) {
        co_await drip(stream, reply);
        co_return;
      }
      if (reply.action == HttpReply::Action::stream) {
        co_await stream_pieces(stream, reply);
        co_return;
      }
      // The loop ends by co_return alone, so a hanging reply never reaches the response code
      // below. Reading on is what lets the server notice that the client has closed.
      if (reply.action == HttpReply::Action::hang) {
        // Read and discard until the client gives up and closes.
        for (;;) {
          auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
          if (ec) co_return;
          buffer.consume(n);
        }
      }

      bhttp::response<bhttp::string_body> response;
      response.version(11);
      response.result(static_cast<unsigned>(reply.status));
      if (!reply.reason.empty()) response.reason(reply.reason);
      // insert() keeps repeated names as separate fields, where set() would leave just the last
      // one, so a reply can carry several "Set-Cookie" fields.
      for (const auto& [name, value] : reply.headers) response.insert(name, value);
      response.body() = std::move(reply.body);  // a big answer is held once
      // A reply with its own Connection field ends the connection after the answer, whatever the
      // client asked for.
      response.keep_alive(message.keep_alive() && !reply.headers.contains("connection"));
      // Only announces a timeout. The server enforces idle_limit, a separate setting, so the two
      // may differ.
      if (response.keep_alive() && _keep_alive.announced_timeout_seconds && !reply.headers.contains("keep-alive")) {
        response.set("Keep-Alive", "timeout=" + std::to_string(*_keep_alive.announced_timeout_seconds));
      }
      // Sets Content-Length from the body, so it must run after the body is in place and before a
      // HEAD answer's body is cleared.
      response.prepare_payload();
      // A HEAD answer announces the body's length but carries no body.
      if (message.method() == bhttp::verb::head) response.body().clear();
      const bool keep_alive = response.keep_alive();
      const auto answered = std::chrono::steady_clock::now();
      auto [write_ec, written] = co_await bhttp::async_write(stream, response, use_tuple);
      if (!held) report_if_slow(message, number, received, answered);
      // close_after, like the request limit below, closes without having added "Connection: close"
      // to the answer, so the client may believe the connection can be reused.
      if (write_ec || !keep_alive || reply.close_after) co_return;
      const std::size_t limit = _keep_alive.requests_per_connection;
      // answered_here is still the count before this answer, hence the + 1: with a limit of 2, the
      // first answer compares 1 and goes on, the second compares 2 and closes. A limit of 0 means
      // none.
      if (limit != 0 && answered_here + 1 >= limit) co_return;
    }
  }

  // A client that times out says only that no answer came; this line says whether the request
  // arrived and where its time went. Held replies wait on purpose and are left out.
  static void report_if_slow(const bhttp::request<bhttp::string_body>& message, std::size_t number,
                             std::chrono::steady_clock::time_point received,
                             std::chrono::steady_clock::time_point answered) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto written = std::chrono::steady_clock::now();
    if (written - received < std::chrono::seconds(2)) return;
    const std::string target(message.target().substr(0, 200));
    std::fprintf(stderr, "http test server: slow answer on connection %zu to %s %s: handler %lld ms, write %lld ms\n",
                 number, std::string(message.method_string()).c_str(), target.c_str(),
                 static_cast<long long>(duration_cast<milliseconds>(answered - received).count()),
                 static_cast<long long>(duration_cast<milliseconds>(written - answered).count()));
  }

  // Writes the reply's first drip_from bytes at once, then the rest one at a time, each after
  // its pause. Ends early when the client has gone.
  template <class Stream>
  host::Task<void> drip(Stream& stream, const HttpReply& reply) {
    // A view into the reply's own body, with no copy; it stays valid because serve() keeps the
    // reply while it awaits this coroutine.
    std::string_view bytes = reply.body;
    const std::size_t at_once = std::min(reply.drip_from, bytes.size());
    if (at_once > 0) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), at_once), use_tuple);
      if (ec) co_return;
      bytes.remove_prefix(at_once);
    }
    // By reference, so that the buffer given to async_write points into the body. The pause comes
    // before each byte, the first one after drip_from included.
    for (const char& byte : bytes) {
      asio::steady_timer pause(_io, reply.drip_interval);
      co_await pause.async_wait(use_tuple);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(&byte, 1), use_tuple);
      if (ec) co_return;
    }
  }

  // Writes the reply's `body`, then each piece its `next` gives. Ends when `next` gives nothing
  // or the client has gone.
  template <class Stream>
  host::Task<void> stream_pieces(Stream& stream, const HttpReply& reply) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply.body), use_tuple);
    if (ec) co_return;
    for (;;) {
      std::optional<std::string> piece = reply.next();
      if (!piece) co_return;
      // Nothing is ready yet: asks again after 1 ms, leaving the thread to the other sessions
      // meanwhile.
      if (piece->empty()) {
        asio::steady_timer pause(_io, std::chrono::milliseconds(1));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(*piece), use_tuple);
      if (write_ec) co_return;
    }
  }

  // Logs the request before a handler or hold sees it, so request_count() includes requests that
  // are still held or never answered. The path stays percent-encoded here; Route::match() decodes
  // it segment by segment.
  HttpRequest record(const bhttp::request<bhttp::string_body>& message, std::size_t number) {
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = request.target.substr(0, request.target.find('?'));
    // A target that is not in origin form, such as "*", leaves the query empty.
    if (auto parsed = urls::parse_origin_form(request.target)) {
      // The first option reads "+" as a space, so "q=a+b" is recorded as "a b".
      for (const auto& param : parsed->params(urls::encoding_opts{true, false, false}))
        request.query.emplace_back(param.key, param.value);
    }
    for (const auto& field : message)
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.body = message.body();
    request.connection = number;
    std::lock_guard lock(_mutex);
    _requests.push_back(request);
    return request;
  }

  // The request's reply, held first when a pending hold takes it.
  HttpReply answer(HttpRequest request) {
    if (std::shared_ptr<RequestHold> hold = take_hold(request)) {
      // The lambda owns the request, since the handler runs after this call has returned. Routes
      // are looked up at that point too, so one added during the hold applies.
      return RequestHold::deferred_until_released(
          std::move(hold), [this, request = std::move(request)]() mutable { return dispatch(request); });
    }
    return dispatch(request);
  }

  // The pending hold that takes `request` (then no longer pending), or null.
  std::shared_ptr<RequestHold> take_hold(const HttpRequest& request) {
    // Holds are tried in the order added, and each takes a single request. With skip = 2 the first
    // two matches pass and the third is held. A request that one hold lets through can still be
    // taken by a later hold.
    std::lock_guard lock(_mutex);
    for (auto it = _holds.begin(); it != _holds.end(); ++it) {
      HttpRequest probe = request;  // match() fills in captures
      if (!it->route.match(probe)) continue;
      if (it->skip > 0) {
        --it->skip;
        continue;
      }
      // Copied before the erase, which destroys the entry and its pointer.
      std::shared_ptr<RequestHold> hold = it->hold;
      _holds.erase(it);
      return hold;
    }
    return nullptr;
  }

  // Finds the handler under the mutex but calls it after unlocking. The mutex is not recursive, so
  // a handler that reads requests() or adds a route would otherwise deadlock.
  HttpReply dispatch(HttpRequest& request) {
    HttpHandler handler;
    {
      std::lock_guard lock(_mutex);
      for (const auto& route : _routes) {
        if (route.match(request)) {
          handler = route.handler;
          break;
        }
      }
      if (!handler) handler = _fallback ? _fallback : HttpHandler(not_found);
    }
    HttpReply reply;
    try {
      reply = handler(request);
    } catch (const std::exception& e) {
      // Turns the exception into a 500 that carries its message, so the test's client sees why the
      // handler failed. This answer returns before the loss function is asked.
      return HttpReply::text(std::string("handler failed: ") + e.what(), 500);
    }
    // Asked after the handler has run, so whatever the handler changed stands even though the
    // client gets the substitute reply, as when an answer is lost after a write. A loss function
    // that returns nothing leaves the reply alone.
    HttpServer::AnswerLoss loss;
    {
      std::lock_guard lock(_mutex);
      loss = _loss;
    }
    if (loss)
      if (std::optional<HttpReply> lost = loss(request)) return *lost;
    return reply;
  }


  // Set at construction. Declared first so that they outlive the sessions, which the
  // io_context destroys.
  const KeepAliveEnd _keep_alive;
  std::optional<TempDir> _cert_dir;
  std::filesystem::path _certificate_file;
  std::optional<ssl::context> _tls;
  asio::io_context _io{1};
  tcp::acceptor _acceptor{_io};
  std::uint16_t _port = 0;
  std::thread _thread;

  std::atomic<std::size_t> _connections{0};
  std::atomic<std::size_t> _open{0};
  mutable std::mutex _mutex;
  std::vector<Route> _routes;       // guarded by _mutex
  HttpHandler _fallback;            // guarded by _mutex
  HttpServer::AnswerLoss _loss;     // guarded by _mutex
  std::vector<HttpRequest> _requests;  // guarded by _mutex
  // `route` is used for matching alone and has no handler; `skip` counts down as matching requests
  // pass.
  struct PendingHold {
    Route route;
    int skip = 0;
    std::shared_ptr<RequestHold> hold;
  };
  std::vector<PendingHold> _holds;  // guarded by _mutex
};

HttpServer::HttpServer(HttpServerOptions options) : _impl(std::make_unique<Impl>(options)) {}

HttpServer::~HttpServer() = default;

void HttpServer::route(std::string method, std::string pattern, HttpHandler handler) {
  _impl->route(std::move(method), std::move(pattern), std::move(handler));
}

void HttpServer::set_fallback(HttpHandler handler) { _impl->set_fallback(std::move(handler)); }

void HttpServer::lose_answers(AnswerLoss loss) { _impl->lose_answers(std::move(loss)); }

std::shared_ptr<RequestHold> HttpServer::hold(std::string method, std::string pattern, int skip) {
  return _impl->hold(std::move(method), std::move(pattern), skip);
}

std::string HttpServer::base_url() const { return _impl->base_url(); }

std::uint16_t HttpServer::port() const noexcept { return _impl->port(); }

const std::filesystem::path& HttpServer::certificate_file() const { return _impl->certificate_file(); }

std::vector<HttpRequest> HttpServer::requests() const { return _impl->requests(); }

HttpRequest HttpServer::only_request() const {
  std::vector<HttpRequest> all = requests();
  // Thrown, not asserted: the stand-ins are built without the test framework. A test that
  // meets it fails with this message.
  if (all.size() != 1)
    throw std::logic_error("the stand-in saw " + std::to_string(all.size()) + " requests, not exactly one");
  return std::move(all.back());
}

std::size_t HttpServer::request_count() const { return _impl->request_count(); }

std::size_t HttpServer::connection_count() const { return _impl->connection_count(); }

std::size_t HttpServer::open_connection_count() const { return _impl->open_connection_count(); }

void HttpServer::clear_requests() { _impl->clear_requests(); }

// Polls every 2 ms. The count is tested before the deadline, so requests already there satisfy
// even a limit of zero. It counts what is recorded now, so clear_requests() during the wait starts
// the count again.
host::Task<void> HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (request_count() < count) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw host::TimeoutError("the server received " + std::to_string(request_count()) + " of " +
                               std::to_string(count) + " requests in time");
    }
    co_await host::sleep(std::chrono::milliseconds(2));
  }
}

// Binds a port through a short-lived server: the number is read before `gone` is destroyed, and
// its destruction closes the listener, so connections to that port are refused unless another
// socket takes it.
std::uint16_t closed_loopback_port() {
  HttpServer gone;
  return gone.port();
}

}  // namespace test_support
