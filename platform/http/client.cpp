#include "http/client.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/no_destructor.hpp"
#include "host/pyjson.hpp"
#include "http/detail/pool.hpp"
#include "http/detail/slots.hpp"
#include "http/detail/transport.hpp"
#include "http/detail/url_parts.hpp"
#include "http/delivery.hpp"
#include "http/errors.hpp"
#include "http/url.hpp"

namespace http {

namespace {

// Whether `failure` (an attempt that ended unanswered) came after its request, in whole or in
// part, was written: the server may have acted on what arrived, rather than its connection or
// its sending failing before anything left.
bool may_have_arrived(const std::exception_ptr& failure) {
  const host::BaseException* error = host::as_base_exception(failure);
  return error != nullptr &&
         (dynamic_cast<const ReadError*>(error) != nullptr || dynamic_cast<const PartlySentError*>(error) != nullptr);
}

// Whether `failure` left the server untouched: no connection, or no byte of the request written.
bool reached_no_server(const std::exception_ptr& failure) {
  const host::BaseException* error = host::as_base_exception(failure);
  return error != nullptr && request_never_sent(*error);
}

// A method that changes nothing on the server (RFC 9110 section 9.2.1).
bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

constexpr const char* USER_AGENT = "vesk-memory-http/1.0";

// The base URL read once; none when it is empty. Raises ValueError.
std::optional<detail::BaseUrl> read_base_url(const std::string& base_url) {
  if (base_url.empty()) return std::nullopt;
  return detail::parse_base_url(base_url);
}

// `base` with each of `extra` replacing the fields of its name; repeated names in `extra` stay
// repeated.
Headers merged(const Headers& base, const Headers& extra) {
  Headers result = base;
  for (const auto& field : extra) result.erase(field.first);
  for (const auto& [name, value] : extra) result.add(name, value);
  return result;
}

// RFC 9110 token: what a method or a header name may consist of.
bool is_token(std::string_view text) {
  static constexpr std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           SPECIALS.find(c) != std::string_view::npos;
  });
}

// A line break in a name or value would let a caller's text inject header lines or a second
// request; such headers are refused before anything is sent.
void check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) throw host::in_own_words(host::ValueError("Invalid HTTP header name '" + name + "'"));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // Named by the header alone: its value may be a secret. A key read from a file or an
      // environment variable often keeps the file's last newline.
      throw host::in_own_words(host::ValueError("Invalid value for HTTP header '" + name +
                                                "': it holds a line break or a NUL byte (an API key with a "
                                                "trailing newline?)"));
    }
  }
}

bool same_origin(const std::string& a, const std::string& b) {
  return detail::split_request_url(a).origin == detail::split_request_url(b).origin;
}

// The TLS settings of live clients, one per verification and CA file: connections made with
// one serve every client with those settings, so they count once against the process's bound.
std::shared_ptr<detail::TlsContext> process_tls_context(bool verify, const std::optional<std::string>& ca_file) {
  struct Contexts {
    std::mutex mutex;
    std::map<std::pair<bool, std::optional<std::string>>, std::weak_ptr<detail::TlsContext>> made;  // guarded by mutex
  };
  static host::NoDestructor<Contexts> contexts;
  std::lock_guard lock(contexts->mutex);
  std::erase_if(contexts->made, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<detail::TlsContext>& kept = contexts->made[{verify, ca_file}];
  std::shared_ptr<detail::TlsContext> context = kept.lock();
  if (!context) {
    context = detail::make_tls_context(verify, ca_file);
    kept = context;
  }
  return context;
}

}  // namespace

void check_method(const std::string& method) {
  if (!is_token(method)) throw host::ValueError("Invalid HTTP method '" + method + "'");
}

struct AsyncClient::Impl {
  Impl(ClientOptions options, std::optional<detail::BaseUrl> base)
      : options(std::move(options)),
        base(std::move(base)),
        pool(this->options.max_idle_per_origin, this->options.keepalive_expiry) {}

  // A request read and checked: its absolute URL and split, its headers merged with the
  // defaults, and its body written.
  struct Prepared {
    std::string method;
    std::string url;
    detail::RequestTarget where;
    Headers headers;
    std::optional<std::string> body;
    // Taken when the request is read: its redirects share its deadline.
    detail::TimeLimits limits;
    std::uint64_t max_response_bytes;
    bool replay_safe = false;
  };

  // One attempt of a request, as it goes on one connection.
  struct Outgoing {
    detail::WireRequest wire;
    detail::Origin origin;
    std::string url;  // absolute: the response records it
    detail::TimeLimits limits;
    std::uint64_t max_response_bytes;
  };

  // A whole request: read and checked when the task starts, then sent once, or with its
  // redirects followed when the client is told to.
  // NOTE: the frames of this and of send_once stay under the size the loop's frame cache
  // keeps (about 1 KB), or every request pays an aligned allocation per frame: the request is
  // read and its attempt made in a plain function, whose temporaries would otherwise take
  // room in this frame.
  static host::Task<Response> send(std::shared_ptr<Impl> self, std::string method, std::string url,
                                   RequestOptions request) {
    host::Task<Response> sending = self->start(std::move(method), std::move(url), std::move(request));
    co_return co_await std::move(sending);
  }

  [[gnu::noinline]] host::Task<Response> start(std::string method, std::string url, RequestOptions request) {
    Prepared prepared = prepare(std::move(method), std::move(url), std::move(request));
    if (options.follow_redirects) return send_following(std::move(prepared));
    return send_once(outgoing(std::move(prepared)));
  }

  // Raises ValueError for what cannot be sent. The base URL and the default headers were
  // checked when they were set; only what this request brings is checked here.
  Prepared prepare(std::string method, std::string url, RequestOptions request) const {
    if (int(request.json.has_value()) + int(request.content.has_value()) + int(request.json_text.has_value()) > 1) {
      throw host::ValueError("A request takes a JSON body or raw content, not both");
    }
    check_method(method);
    check_headers(request.headers);
    detail::PreparedRequest target = detail::prepare_request(base ? &*base : nullptr, url, request.params);
    Prepared prepared{.method = std::move(method),
                      .url = std::move(target.url),
                      .where = std::move(target.target),
                      .headers = merged(options.headers, request.headers),
                      .body = std::move(request.content),
                      .limits = detail::TimeLimits(request.timeout.value_or(options.timeout),
                                                   request.total_timeout.value_or(options.total_timeout)),
                      .max_response_bytes = request.max_response_bytes.value_or(options.max_response_bytes),
                      .replay_safe = request.replay_safe};
    if (request.json || request.json_text) {
      // No NaN or infinity in a body: no server's JSON reader takes them.
      prepared.body = request.json ? host::json_dumps(*request.json, {.ensure_ascii = false,
                                                                      .separators = host::COMPACT_SEPARATORS,
                                                                      .allow_nan = false})
                                   : std::move(*request.json_text);
      if (!prepared.headers.contains("content-type")) prepared.headers.add("Content-Type", "application/json");
    }
    return prepared;
  }

  // The attempt of `request`: Host, Accept and User-Agent unless the request names them,
  // then its own headers.
  static Outgoing outgoing(const Prepared& request) {
    return outgoing(request.method, request.where, request.headers, request.body, request.url, request.limits,
                    request.max_response_bytes, request.replay_safe);
  }
  static Outgoing outgoing(Prepared&& request) {
    return outgoing(std::move(request.method), std::move(request.where), request.headers, std::move(request.body),
                    std::move(request.url), request.limits, request.max_response_bytes, request.replay_safe);
  }
  static Outgoing outgoing(std::string method, detail::RequestTarget where, const Headers& headers,
                           std::optional<std::string> body, std::string url, const detail::TimeLimits& limits,
                           std::uint64_t max_response_bytes, bool replay_safe) {
    Outgoing out{.wire = {std::move(method), std::move(where.target), {}, std::move(body), replay_safe},
                 .origin = std::move(where.origin),
                 .url = std::move(url),
                 .limits = limits,
                 .max_response_bytes = max_response_bytes};
    if (!headers.contains("host")) out.wire.headers.add("Host", std::move(where.host_header));
    if (!headers.contains("accept")) out.wire.headers.add("Accept", "*/*");
    if (!headers.contains("user-agent")) out.wire.headers.add("User-Agent", USER_AGENT);
    for (const auto& [name, value] : headers) out.wire.headers.add(name, value);
    return out;
  }

  // Sends `request` and follows each redirect it gets, up to max_redirects.
  host::Task<Response> send_following(Prepared request) {
    for (int redirects = 0;; ++redirects) {
      // Each attempt takes a copy of the body: a redirect may send it again.
      host::Task<Response> once = send_once(outgoing(request));
      Response response = co_await std::move(once);
      if (!response.is_redirect()) co_return response;
      if (redirects >= options.max_redirects) {
        throw TooManyRedirects("Exceeded " + std::to_string(options.max_redirects) + " redirects, last to " +
                               *response.next_url());
      }
      std::string next = *response.next_url();
      // A 303 always, and a 301/302 after a POST, turn into a GET without body, as browsers do.
      const int status = response.status_code;
      if ((status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST")) {
        request.method = "GET";
        request.body.reset();
        request.headers.erase("content-type");
        request.headers.erase("content-length");
        request.headers.erase("transfer-encoding");
      }
      // Credentials are for the origin they were given for.
      if (!same_origin(request.url, next)) {
        for (const char* name : {"authorization", "proxy-authorization", "cookie"}) request.headers.erase(name);
      }
      request.where = detail::split_request_url(next);
      request.url = std::move(next);
    }
  }

  // One attempt on one connection: a pooled one when there is one (sent again on a new
  // connection when the server had closed it), otherwise a new one, within the process's bound
  // of connections to the origin when the client gives one.
  host::Task<Response> send_once(Outgoing out) {
    auto executor = co_await boost::asio::this_coro::executor;
    // Connections to one origin with the same TLS settings serve any client's requests.
    const detail::PoolHome home{&boost::asio::query(executor, boost::asio::execution::context),
                                out.origin.tls ? shared_tls_context().get() : nullptr};
    // Declared before the connection, so a connection closed here goes before its slot passes
    // on: the next request waiting for a slot then finds the descriptor free.
    detail::ConnectionSlots::Slot slot;
    std::unique_ptr<detail::Connection> connection;
    if (auto idle = pool.take(executor, out.origin)) {
      slot = std::move(idle->slot);
      connection = std::move(idle->connection);
    } else if (options.max_connections_per_origin != 0) {
      detail::ConnectionSlots::Turn turn = co_await detail::ConnectionSlots::process().acquire(
          out.origin, options.max_connections_per_origin, home, out.limits.deadline(),
          [&origin = out.origin] { detail::ConnectionPool::close_longest_idle(origin); });
      slot = std::move(turn.slot);
      connection = std::move(turn.connection);
    }
    std::optional<detail::WireResponse> answer;
    std::exception_ptr unanswered;  // the reused connection's failure, when it is sent again
    if (connection) {
      try {
        answer = co_await connection->exchange(out.wire, out.limits, out.max_response_bytes);
      } catch (...) {
        unanswered = std::current_exception();
      }
      if (unanswered) {
        if (!connection->closed_before_response) std::rethrow_exception(unanswered);
        connection.reset();  // stale: the server closed it while it was idle, or as it answered
      }
    }
    if (!answer) {
      try {
        connection =
            co_await detail::open_connection(out.origin, out.origin.tls ? shared_tls_context() : nullptr, out.limits);
        answer = co_await connection->exchange(out.wire, out.limits, out.max_response_bytes);
      } catch (...) {
        // The first attempt went out, in whole or in part, and its connection closed unanswered,
        // so the server may have applied it; a second attempt that never reached the server must
        // not hide that.
        if (may_have_arrived(unanswered) && reached_no_server(std::current_exception())) std::rethrow_exception(unanswered);
        throw;
      }
      // Nor must a second attempt of a write that the server refused (a 503 while it goes down,
      // a 404 for what the first attempt deleted): the refusal speaks of the second one only.
      if (may_have_arrived(unanswered) && !is_safe_method(out.wire.method) && !out.wire.replay_safe &&
          status_means_not_processed(answer->status_code)) {
        connection.reset();
        std::rethrow_exception(unanswered);
      }
    }
    if (answer->keep_alive) keep(std::move(connection), std::move(slot), home, answer->keep_alive_timeout);
    co_return response_of(std::move(*answer), out);
  }

  // A connection whose answer allows another request: to a request waiting for its slot, or
  // idle in the pool.
  void keep(std::unique_ptr<detail::Connection> connection, detail::ConnectionSlots::Slot slot, detail::PoolHome home,
            std::optional<std::chrono::milliseconds> server_idle) {
    detail::ConnectionSlots::Offer offer =
        detail::ConnectionSlots::process().offer(std::move(connection), std::move(slot), home);
    if (offer.connection && !offer.close) pool.put(std::move(offer.connection), std::move(offer.slot), server_idle);
  }

  static Response response_of(detail::WireResponse&& answer, Outgoing& out) {
    Response response;
    response.status_code = answer.status_code;
    response.reason_phrase = std::move(answer.reason_phrase);
    response.headers = std::move(answer.headers);
    response.text = std::move(answer.body);
    response.method = std::move(out.wire.method);
    response.url = std::move(out.url);
    return response;
  }

  // Made once, on the first https request, or shared with the live clients of the same
  // settings; requests on other threads may race for it.
  std::shared_ptr<detail::TlsContext> shared_tls_context() {
    std::lock_guard lock(tls_mutex);
    if (!tls_context) tls_context = process_tls_context(options.verify, options.ca_file);
    return tls_context;
  }

  // Set at construction; base_url (with `base`, its reading) and headers change through the
  // client's setters.
  ClientOptions options;
  std::optional<detail::BaseUrl> base;
  detail::ConnectionPool pool;
  std::mutex tls_mutex;
  std::shared_ptr<detail::TlsContext> tls_context;  // guarded by tls_mutex
};

AsyncClient::AsyncClient(ClientOptions options) {
  auto base = read_base_url(options.base_url);
  check_headers(options.headers);
  _impl = std::make_shared<Impl>(std::move(options), std::move(base));
}

AsyncClient::~AsyncClient() {
  // Running requests hold the state; idle connections close now.
  if (_impl) _impl->pool.clear();
}

host::Task<Response> AsyncClient::request(std::string method, std::string url, RequestOptions options) {
  return Impl::send(_impl, std::move(method), std::move(url), std::move(options));
}

host::Task<Response> AsyncClient::get(std::string url, RequestOptions options) {
  return request("GET", std::move(url), std::move(options));
}

host::Task<Response> AsyncClient::post(std::string url, RequestOptions options) {
  return request("POST", std::move(url), std::move(options));
}

host::Task<Response> AsyncClient::put(std::string url, RequestOptions options) {
  return request("PUT", std::move(url), std::move(options));
}

host::Task<Response> AsyncClient::patch(std::string url, RequestOptions options) {
  return request("PATCH", std::move(url), std::move(options));
}

host::Task<Response> AsyncClient::delete_(std::string url, RequestOptions options) {
  return request("DELETE", std::move(url), std::move(options));
}

const std::string& AsyncClient::base_url() const noexcept { return _impl->options.base_url; }

void AsyncClient::set_base_url(std::string base_url) {
  _impl->base = read_base_url(base_url);
  _impl->options.base_url = std::move(base_url);
}

const Headers& AsyncClient::headers() const noexcept { return _impl->options.headers; }

void AsyncClient::update_headers(const Headers& headers) {
  check_headers(headers);
  for (const auto& [name, value] : headers) _impl->options.headers.set(name, value);
}

std::chrono::milliseconds AsyncClient::timeout() const noexcept { return _impl->options.timeout; }

std::chrono::milliseconds AsyncClient::total_timeout() const noexcept { return _impl->options.total_timeout; }

bool AsyncClient::follow_redirects() const noexcept { return _impl->options.follow_redirects; }

void AsyncClient::close_idle_connections() { _impl->pool.clear(); }

}  // namespace http
