#include "elasticsearch/detail/transport.hpp"

#include <openssl/evp.h>

#include <exception>
#include <stop_token>
#include <utility>

#include "elasticsearch/errors.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/future.hpp"
#include "host/library_cause.hpp"
#include "host/loop_call.hpp"
#include "host/task.hpp"
#include "host/threads.hpp"
#include "http/errors.hpp"

namespace elasticsearch::detail {

namespace {

// The answer, or the transport error that took its place, with the HTTP layer's error as
// cause.
template <class Kind>
[[noreturn]] void raise_transport(std::exception_ptr cause, const std::string& message) {
  // The endpoint and the connection's failure, in the transport's own words; or the cause the
  // HTTP layer named apart from its words (no descriptor left, and the limit).
  Kind error(message);
  const host::BaseException* failure = host::as_base_exception(cause);
  const std::string named = failure != nullptr ? host::library_cause(*failure) : std::string();
  error.set_cause(std::move(cause));
  if (!named.empty() && named != failure->message()) throw host::with_library_cause(error, named);
  throw host::in_own_words(error);
}

host::Task<void> close_idle(http::AsyncClient* client) {
  client->close_idle_connections();
  co_return;
}

}  // namespace

Transport::Transport(TransportOptions options) : _nodes(std::move(options.nodes)) {
  for (const std::string& node : _nodes) {
    _clients.push_back(std::make_unique<http::AsyncClient>(http::ClientOptions{
        .base_url = node,
        .headers = options.headers,
        .timeout = options.timeout,
        .total_timeout = options.total_timeout,
        .verify = options.verify,
        .ca_file = options.ca_file,
    }));
  }
  _loop = std::make_unique<host::EventLoop>();
  // The loop is closed when its run ends, however it ends, so nothing submitted later waits on
  // a loop nobody runs.
  _thread = host::start_named_thread("vesk-es-client", [loop = _loop.get()] {
    host::run_then_close(*loop, [loop] { loop->run_forever(); });
  });
}

Transport::~Transport() {
  // A stop() that comes before the thread starts running ends that run at once.
  _loop->stop();
  _thread.join();
  // The HTTP clients go before the loop, closing their idle connections while the loop that
  // opened them still exists.
  _clients.clear();
}

http::Response Transport::send(std::string method, std::string target, std::optional<std::string> body,
                               http::Headers headers, bool replay_safe) const {
  http::AsyncClient& client = *_clients[_next.fetch_add(1, std::memory_order_relaxed) % _clients.size()];
  const std::stop_token stop = host::current_job_stop_token();
  const auto gave_up = [] { return http::TimeoutException("the operation that sent the request passed its deadline"); };
  try {
    // A job whose caller gave up (its operation's deadline passed) sends nothing more: a write
    // sent now would land after its operation was answered as stopped. Nothing was sent, so
    // nothing of it can stand.
    if (stop.stop_requested())
      throw http::UnsentTimeout("the operation that would send the request passed its deadline");
    // And it stops what it sent: the request is cancelled on the client's thread and its
    // connection closed, never left reading an answer nobody waits for.
    return host::call_on_loop(*_loop,
                              client.request(std::move(method), std::move(target),
                                             {.content = std::move(body),
                                              .headers = std::move(headers),
                                              .replay_safe = replay_safe}),
                              stop, [&] { throw gave_up(); });
  } catch (const http::TimeoutException& e) {
    raise_transport<ConnectionTimeout>(std::current_exception(), "Connection timed out: " + e.message());
  } catch (const http::TransportError& e) {
    raise_transport<ConnectionError>(std::current_exception(), "Connection error: " + e.message());
  }
}

void Transport::close_idle_connections() const {
  std::vector<host::Future<void>> done;
  for (const auto& client : _clients) done.push_back(_loop->submit(close_idle(client.get())));
  for (auto& one : done) one.get();
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

namespace {

// Standard base64, padding optional; nothing for text that is not base64.
std::optional<std::string> base64_decode(std::string text) {
  while (text.size() % 4 != 0) text += '=';
  if (text.empty()) return std::string();
  std::string out(3 * (text.size() / 4), '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(written);
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
  out.resize(size);
  return out;
}

}  // namespace

std::string cloud_id_node(const std::string& cloud_id) {
  const auto fail = [] { return host::ValueError("Cloud ID is not properly formatted"); };
  // "<name>:<base64>"; the name is only a label.
  const auto colon = cloud_id.find(':');
  const auto decoded = base64_decode(colon == std::string::npos ? cloud_id : cloud_id.substr(colon + 1));
  if (!decoded) throw fail();
  // "<host>[:<port>]$<es-uuid>[$<kibana-uuid>]"
  const auto first = decoded->find('$');
  if (first == std::string::npos) throw fail();
  std::string parent = decoded->substr(0, first);
  const auto second = decoded->find('$', first + 1);
  const std::string es_uuid = decoded->substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                     : second - first - 1);
  if (parent.empty() || es_uuid.empty()) throw fail();
  std::string port = "443";
  if (const auto port_colon = parent.rfind(':'); port_colon != std::string::npos) {
    port = parent.substr(port_colon + 1);
    parent.resize(port_colon);
  }
  return "https://" + es_uuid + "." + parent + ":" + port;
}

}  // namespace elasticsearch::detail
