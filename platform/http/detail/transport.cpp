#include "http/detail/transport.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <tuple>
#include <utility>

#include <sys/socket.h>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "host/cancellation.hpp"
#include "host/descriptor_shortage.hpp"
#include "host/library_cause.hpp"
#include "host/no_destructor.hpp"
#include "http/client.hpp"

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t MAX_RESPONSE_HEADER = 64 * 1024;
// How many interim answers may come before one final answer: a server that sends them without
// end is broken, not slow.
constexpr std::size_t MAX_INTERIM_ANSWERS = 256;
// The most one read of a body takes in (what the HTTP reader asks for at most), and the room
// an idle connection keeps for its next answer.
constexpr std::uint64_t MAX_READ_BYTES = 64 * 1024;
constexpr std::size_t IDLE_READ_BUFFER_BYTES = 16 * 1024;

void arm(beast::tcp_stream& stream, const TimeLimits& limits) {
  if (const auto end = limits.step_end()) stream.expires_at(*end);
  else stream.expires_never();
}

bool is_timeout(const error_code& ec) { return ec == beast::error::timeout; }

// The peer went away: a clean or abrupt close, including a TLS close without close_notify.
bool is_disconnect(const error_code& ec) {
  return ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

// Whether the peer of an idle connection has closed it (or reset it, or sent bytes nobody
// asked for, which leaves the connection out of step): a look at the socket that never waits.
template <class Socket>
bool peer_has_closed(Socket& socket) {
  char byte = 0;
  const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got >= 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK;
}

// Whether sending a request of `method` twice has the effect of sending it once.
bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE";
}

// Leaves the coroutine with the error for `ec`: CancelledError for an operation aborted because
// the task was cancelled, otherwise what `raise` throws. An abort nobody asked for (Asio reports
// a socket it could not open as one) is an ordinary failure: a cancellation would end more than
// this request. Awaited outside any catch block.
template <class Raise>
host::Task<void> fail(error_code ec, Raise raise) {
  if (host::is_operation_aborted(ec)) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_await host::raise_cancelled();
  }
  raise();
}

// The value of parameter `name` ("timeout", "max") in a "Keep-Alive" header value: its digits,
// or nothing when it is absent or not a number of at most nine digits.
std::optional<long long> keep_alive_parameter(std::string_view keep_alive, std::string_view name) {
  // Parameters are "name=value" separated by commas, names case-insensitive.
  while (!keep_alive.empty()) {
    const std::size_t comma = keep_alive.find(',');
    std::string_view parameter = keep_alive.substr(0, comma);
    keep_alive.remove_prefix(comma == std::string_view::npos ? keep_alive.size() : comma + 1);
    while (!parameter.empty() && (parameter.front() == ' ' || parameter.front() == '\t')) parameter.remove_prefix(1);
    while (!parameter.empty() && (parameter.back() == ' ' || parameter.back() == '\t')) parameter.remove_suffix(1);
    if (parameter.size() <= name.size() + 1 || parameter[name.size()] != '=') continue;
    const bool named = std::equal(name.begin(), name.end(), parameter.begin(),
                                  [](char a, char b) { return a == (b | 0x20) || a == b; });
    if (!named) continue;
    std::string_view digits = parameter.substr(name.size() + 1);
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    long long value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::milliseconds> announced_idle_timeout(std::string_view keep_alive) {
  if (const auto seconds = keep_alive_parameter(keep_alive, "timeout")) return std::chrono::seconds(*seconds);
  return std::nullopt;
}

std::optional<long long> announced_request_limit(std::string_view keep_alive) {
  return keep_alive_parameter(keep_alive, "max");
}

std::string peer_of(const Origin& origin) {
  const bool v6 = origin.host.find(':') != std::string::npos;
  return (v6 ? "[" + origin.host + "]" : origin.host) + ":" + origin.port;
}

// ---- Time limits ----------------------------------------------------------------------------

TimeLimits::TimeLimits(std::chrono::milliseconds step, std::chrono::milliseconds total) : _step(step), _total(total) {
  // A limit past any clock's range is no limit.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - Clock::now());
  if (_step != NO_TIMEOUT && _step >= room) _step = NO_TIMEOUT;
  if (_total != NO_TIMEOUT && _total < room) _deadline = Clock::now() + _total;
}

std::optional<TimeLimits::Clock::time_point> TimeLimits::step_end() const {
  if (_step == NO_TIMEOUT) return _deadline;
  const Clock::time_point end = Clock::now() + _step;
  return _deadline ? std::min(end, *_deadline) : end;
}

bool TimeLimits::past_deadline() const { return _deadline && Clock::now() >= *_deadline; }

std::string TimeLimits::cause() const {
  if (!past_deadline()) return {};
  return " (the request's total timeout of " + std::to_string(_total.count()) + " ms passed)";
}

// ---- TLS settings ---------------------------------------------------------------------------

class TlsContext {
 public:
  explicit TlsContext(bool verify) : verify(verify) {}
  bool verify;
  ssl::context context{ssl::context::tls_client};
};

std::shared_ptr<TlsContext> make_tls_context(bool verify, const std::optional<std::string>& ca_file) {
  auto tls = std::make_shared<TlsContext>(verify);
  SSL_CTX_set_min_proto_version(tls->context.native_handle(), TLS1_2_VERSION);
  error_code ec;
  if (!verify) {
    tls->context.set_verify_mode(ssl::verify_none, ec);
    return tls;
  }
  tls->context.set_verify_mode(ssl::verify_peer, ec);
  if (ca_file) {
    tls->context.load_verify_file(*ca_file, ec);
    if (ec) throw host::in_own_words(ConnectError("Cannot load CA file '" + *ca_file + "': " + ec.message()));
  } else {
    // A missing system store only means nothing verifies; the handshake reports that.
    tls->context.set_default_verify_paths(ec);
  }
  return tls;
}

// ---- Connections ----------------------------------------------------------------------------

boost::asio::execution_context& Connection::context() const {
  return asio::query(_executor, asio::execution::context);
}

namespace {

template <class Stream>
class StreamConnection final : public Connection {
 public:
  template <class... StreamArgs>
  StreamConnection(Origin origin, asio::any_io_executor executor, std::shared_ptr<TlsContext> tls,
                   StreamArgs&&... stream_args)
      : Connection(std::move(origin), executor),
        _tls(std::move(tls)),
        _stream(executor, std::forward<StreamArgs>(stream_args)...) {}

  Stream& stream() noexcept { return _stream; }
  beast::tcp_stream& tcp() noexcept { return beast::get_lowest_layer(_stream); }

  host::Task<WireResponse> exchange(const WireRequest& request, TimeLimits limits,
                                    std::uint64_t max_body_bytes) override {
    closed_before_response = false;
    const auto peer = peer_of(origin());
    auto message = to_message(request);

    // A reused connection the server closed while it sat idle is found before anything is
    // written, so any request goes again on a new connection (one that may go twice is also sent
    // again when the connection turns out closed after it went out, below). A look at the socket
    // costs one system call and no wait.
    // One whose last exchange did not end whole and clean is never pooled; should it come back,
    // it goes the same way, before a byte of the request is written.
    if (std::exchange(_used, true)) {
      if (!std::exchange(_reusable, false)) {
        closed_before_response = true;
        throw host::in_own_words(WriteError("Sending the request to " + peer +
                                            " failed: the connection's last answer did not end cleanly"));
      }
      if (peer_has_closed(tcp().socket())) {
        closed_before_response = true;
        throw host::in_own_words(WriteError("Sending the request to " + peer + " failed: the server had closed the connection"));
      }
    }

    // Write the request: its head as one text and its body beside it, in one write; only a
    // chunked body goes through the HTTP library's writer, which frames it.
    co_await host::checkpoint();
    arm(tcp(), limits);
    error_code write_ec;
    std::size_t written = 0;
    if (message.chunked()) {
      std::tie(write_ec, written) = co_await bhttp::async_write(_stream, message, use_tuple);
    } else {
      const std::string head = head_of(message);
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(message.body().data(), message.body().size())};
      std::tie(write_ec, written) = co_await asio::async_write(_stream, pieces, use_tuple);
    }
    if (write_ec) {
      // Before any byte was written the request never arrived: a pooled connection the server
      // has closed fails here, and the request goes again on a new one. Once part of it is
      // written, the server may have read what arrived and acted on it: only a request that has
      // the same effect however often it arrives goes again.
      closed_before_response =
          is_disconnect(write_ec) && (written == 0 || request.replay_safe || is_idempotent(request.method));
      co_await fail(write_ec, [&] {
        if (written > 0) {
          const std::string part = std::to_string(written) + " bytes of the request";
          if (is_timeout(write_ec))
            throw host::in_own_words(PartlySentTimeout("Timed out sending the request to " + peer + " after " + part +
                                                       limits.cause()));
          throw host::in_own_words(PartlySentError("Sending the request to " + peer + " broke off after " + part +
                                                   ": " + write_ec.message()));
        }
        if (is_timeout(write_ec)) throw host::in_own_words(WriteTimeout("Timed out sending the request to " + peer + limits.cause()));
        throw host::in_own_words(WriteError("Sending the request to " + peer + " failed: " + write_ec.message()));
      });
    }

    // Read the head, then the body one read at a time: the per-step timeout bounds each read
    // that makes no progress, and the deadline, when there is one, the whole transfer.
    // Interim answers (1xx but 101: a "100 Continue", "103 Early Hints") may come first, any
    // number of them, each a head alone; each is read and dropped. A parser reads one message
    // only, so each head gets a fresh one.
    // On the heap, with the count of interim heads: in the coroutine's frame it would take the
    // frame past the size the event loop recycles, and every exchange would pay an aligned
    // allocation for it.
    auto reading = std::make_unique<ResponseReading>();
    auto& parser = reading->parser;
    auto read_failed = [&](const error_code& ec) {
      if (is_timeout(ec)) throw host::in_own_words(ReadTimeout("Timed out waiting for the response from " + peer + limits.cause()));
      if (ec == bhttp::error::body_limit) {
        throw host::in_own_words(ResponseTooLargeError("Response body from " + peer + " exceeds " +
                            std::to_string(max_body_bytes) + " bytes"));
      }
      if (is_disconnect(ec)) {
        throw host::in_own_words(ReadError("Server " + peer + " closed the connection before the response was complete"));
      }
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
        throw host::in_own_words(ProtocolError("Invalid HTTP response from " + peer + ": " + ec.message()));
      }
      throw host::in_own_words(ReadError("Reading the response from " + peer + " failed: " + ec.message()));
    };
    while (true) {
      parser.emplace();
      parser->header_limit(MAX_RESPONSE_HEADER);
      parser->body_limit(max_body_bytes);
      if (request.method == "HEAD") parser->skip(true);  // a HEAD response has no body to read
      co_await host::checkpoint();
      arm(tcp(), limits);
      const error_code header_ec =
          std::get<0>(co_await bhttp::async_read_header(_stream, _buffer, *parser, use_tuple));
      if (header_ec) {
        // The request went out whole, so the server may have acted on it before closing: only a
        // request that has the same effect however often it arrives is sent again.
        closed_before_response = !parser->got_some() && is_disconnect(header_ec) &&
                                 (request.replay_safe || is_idempotent(request.method));
        co_await fail(header_ec, [&] { read_failed(header_ec); });
      }
      if (!is_interim(*reading, peer)) break;
    }
    while (!parser->is_done()) {
      co_await host::checkpoint();
      reserve_for_body(parser->content_length_remaining());
      arm(tcp(), limits);
      const error_code body_ec =
          std::get<0>(co_await bhttp::async_read_some(_stream, _buffer, *parser, use_tuple));
      if (body_ec) co_await fail(body_ec, [&] { read_failed(body_ec); });
    }
    tcp().expires_never();

    auto& response = parser->get();
    WireResponse result;
    result.status_code = static_cast<int>(response.result_int());
    result.reason_phrase = std::string(response.reason());
    for (const auto& field : response) {
      result.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    result.body = std::move(response.body());
    keep_alive_after(*parser, result);
    // An idle connection keeps a small buffer only.
    if (_buffer.size() == 0 && _buffer.capacity() > IDLE_READ_BUFFER_BYTES) _buffer.shrink_to_fit();
    co_return result;
  }

 private:
  // Room for the rest of a body of known length, one read's worth at most. Without it the
  // buffer keeps the 512 bytes of its first read, and a 10 KB answer takes twenty reads, each
  // a system call and a timer reset.
  void reserve_for_body(boost::optional<std::uint64_t> remaining) {
    if (!remaining) return;
    _buffer.reserve(_buffer.size() + static_cast<std::size_t>(std::min<std::uint64_t>(*remaining, MAX_READ_BYTES)));
  }

  // The reading of one answer: the parser of the head being read (each head gets a fresh one)
  // and the interim heads before it.
  using Parser = bhttp::response_parser<bhttp::string_body>;

  struct ResponseReading {
    std::optional<Parser> parser;
    std::size_t interim_answers = 0;
  };

  // Whether the head just read is an interim answer, to drop before the final one. Raises
  // ProtocolError for a switch of protocols (it answers only a request that asked for one, and
  // none does) and for interim answers past MAX_INTERIM_ANSWERS.
  static bool is_interim(ResponseReading& reading, const std::string& peer) {
    const unsigned status = reading.parser->get().result_int();
    if (status / 100 != 1) return false;
    if (status == 101) {
      throw host::in_own_words(
          ProtocolError("Invalid HTTP response from " + peer + ": it switched protocols (101) though no upgrade was asked"));
    }
    if (++reading.interim_answers > MAX_INTERIM_ANSWERS) {
      throw host::in_own_words(ProtocolError("Invalid HTTP response from " + peer + ": more than " +
                                             std::to_string(MAX_INTERIM_ANSWERS) + " interim answers"));
    }
    return true;
  }

  // Sets `result`'s keep-alive and idle time from the final answer `parser` read whole.
  void keep_alive_after(const Parser& parser, WireResponse& result) {
    const auto& response = parser.get();
    std::optional<long long> announced_limit;
    if (const auto field = response.find("Keep-Alive"); field != response.end()) {
      result.keep_alive_timeout = announced_idle_timeout(field->value());
      announced_limit = announced_request_limit(field->value());
    }
    // Servers count "max=<n>" differently (the requests left with this one or after it, counted
    // down or repeated): taking this answer as one of the n, and never more than said before,
    // never sends one the server will not take, so "max=1" ends the connection.
    if (_requests_left) --*_requests_left;
    if (announced_limit) _requests_left = std::min(_requests_left.value_or(*announced_limit), *announced_limit - 1);
    // Bytes past the answer answer nothing this client asked: the connection is out of step.
    _reusable = response.keep_alive() && !parser.need_eof() && _buffer.size() == 0 &&
                (!_requests_left || *_requests_left > 0);
    result.keep_alive = _reusable;
  }

  // The message views the request's body: nothing is copied.
  using Message = bhttp::request<bhttp::span_body<const char>>;

  static Message to_message(const WireRequest& request) {
    Message message;
    message.method_string(request.method);
    message.target(request.target);
    message.version(11);
    for (const auto& [name, value] : request.headers) message.insert(name, value);
    if (request.body) {
      message.body() = {request.body->data(), request.body->size()};
      message.prepare_payload();
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      // Some servers refuse a body-carrying method without a length.
      message.content_length(0);
    }
    return message;
  }

  // The start line, the fields as the message holds them (values trimmed, Content-Length set
  // for the body) and the blank line: the bytes the HTTP library writes before a body it does
  // not chunk.
  static std::string head_of(const Message& message) {
    constexpr std::string_view VERSION = " HTTP/1.1\r\n";
    const std::string_view method = message.method_string();
    const std::string_view target = message.target();
    std::size_t size = method.size() + 1 + target.size() + VERSION.size() + 2;
    for (const auto& field : message) size += field.name_string().size() + 2 + field.value().size() + 2;
    std::string head;
    head.reserve(size);
    head.append(method);
    if (!target.empty()) head.append(" ").append(target);
    head.append(VERSION);
    for (const auto& field : message) head.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    head.append("\r\n");
    return head;
  }

  // Set at construction. The TLS context outlives the stream that was made from it.
  std::shared_ptr<TlsContext> _tls;
  Stream _stream;
  bool _used = false;  // an exchange has begun on it: it may have been idle since
  // Its last exchange read its answer to the end, left nothing unread, and the server keeps it.
  bool _reusable = false;
  // How many more requests the server takes on it, when it said ("Keep-Alive: max=<n>").
  std::optional<long long> _requests_left;
  // Bytes read past one response stay for the next one on this connection.
  beast::flat_buffer _buffer;
};

using PlainConnection = StreamConnection<beast::tcp_stream>;
using TlsConnection = StreamConnection<beast::ssl_stream<beast::tcp_stream>>;

// Name resolution has no stream to carry a deadline, so a timer cancels it.
host::Task<tcp::resolver::results_type> resolve(Origin origin, TimeLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto timed_out = std::make_shared<bool>(false);
  std::optional<asio::steady_timer> timer;
  if (const auto end = limits.step_end()) {
    timer.emplace(executor, *end);
    // The handler owns what it touches: it may run after this coroutine has moved on.
    timer->async_wait([resolver, timed_out](error_code ec) {
      if (ec) return;  // cancelled: the resolution ended first
      *timed_out = true;
      resolver->cancel();
    });
  }
  co_await host::checkpoint();
  auto [resolve_ec, results] = co_await resolver->async_resolve(origin.host, origin.port, use_tuple);
  if (timer) timer->cancel();
  const error_code ec = resolve_ec;
  if (ec) {
    if (*timed_out) throw host::in_own_words(ConnectTimeout("Timed out resolving " + origin.host + limits.cause()));
    co_await fail(ec, [&] {
      throw host::in_own_words(ConnectError("Name resolution failed for " + origin.host + ": " + ec.message()));
    });
  }
  co_return results;
}

// Tries each address in turn, within one step of `limits`. The socket is opened here, not by
// the connect: a connect over several addresses reports a socket it could not open (no
// descriptor left) as an aborted operation, which would read as a cancellation.
host::Task<void> connect(beast::tcp_stream& stream, tcp::resolver::results_type endpoints,
                         const std::string& peer, TimeLimits limits) {
  co_await host::checkpoint();
  arm(stream, limits);
  error_code ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    error_code ignored;
    stream.socket().close(ignored);
    stream.socket().open(entry.endpoint().protocol(), ec);
    if (ec) break;  // no descriptor: another address fares no better
    ec = std::get<0>(co_await stream.async_connect(entry.endpoint(), use_tuple));
    if (!ec || is_timeout(ec) || host::is_operation_aborted(ec)) break;
  }
  if (ec) {
    co_await fail(ec, [&] {
      if (is_timeout(ec)) throw host::in_own_words(ConnectTimeout("Timed out connecting to " + peer + limits.cause()));
      if (host::is_descriptor_shortage(ec)) {
        throw host::with_library_cause(ConnectError("Connection to " + peer + " failed: " + ec.message()),
                                       host::descriptor_shortage_cause(ec));
      }
      throw host::in_own_words(ConnectError("Connection to " + peer + " failed: " + ec.message()));
    });
  }
  // Requests are small and latency matters more than packet count.
  stream.socket().set_option(tcp::no_delay(true), ec);
}

ConnectionOpener& connection_opener() {
  static host::NoDestructor<ConnectionOpener> opener;
  return *opener;
}

bool is_ip_address(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

host::Task<std::unique_ptr<Connection>> open_connection(Origin origin, std::shared_ptr<TlsContext> tls,
                                                        TimeLimits limits) {
  if (const ConnectionOpener& opener = connection_opener()) co_return co_await opener(std::move(origin));
  auto executor = co_await asio::this_coro::executor;
  const auto peer = peer_of(origin);
  auto endpoints = co_await resolve(origin, limits);

  if (!origin.tls) {
    auto connection = std::make_unique<PlainConnection>(origin, executor, nullptr);
    co_await connect(connection->tcp(), std::move(endpoints), peer, limits);
    co_return connection;
  }

  auto connection = std::make_unique<TlsConnection>(origin, executor, tls, tls->context);
  co_await connect(connection->tcp(), std::move(endpoints), peer, limits);
  auto& stream = connection->stream();
  // SNI names hosts only; an address is never sent as a server name.
  if (!is_ip_address(origin.host)) SSL_set_tlsext_host_name(stream.native_handle(), origin.host.c_str());
  if (tls->verify) stream.set_verify_callback(ssl::host_name_verification(origin.host));

  co_await host::checkpoint();
  arm(connection->tcp(), limits);
  const error_code ec = std::get<0>(co_await stream.async_handshake(ssl::stream_base::client, use_tuple));
  if (ec) {
    co_await fail(ec, [&] {
      if (is_timeout(ec)) throw host::in_own_words(ConnectTimeout("Timed out in the TLS handshake with " + peer + limits.cause()));
      throw host::in_own_words(ConnectError("TLS handshake with " + peer + " failed: " + ec.message()));
    });
  }
  connection->tcp().expires_never();
  co_return connection;
}

void replace_connection_opener(ConnectionOpener opener) { connection_opener() = std::move(opener); }

}  // namespace http::detail
