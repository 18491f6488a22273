// The bytes a request goes out as: start line, header fields (values trimmed, the length of
// the body set last, a caller's own length replaced), blank line, body.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http/client.hpp"
#include "http/detail/transport.hpp"
#include "support/run_task.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Takes one connection on loopback, keeps what the first request sends (its head, then as many
// body bytes as its Content-Length names) and answers 204.
class RecordingPeer {
 public:
  RecordingPeer() : _acceptor(_io, {asio::ip::make_address("127.0.0.1"), 0}) {
    _thread = std::thread([this] {
      try {
        serve();
      } catch (const std::exception&) {
        // The client gave up or was poked awake; what arrived stays as it was.
      }
    });
  }
  ~RecordingPeer() { finish(); }

  // What arrived, once the peer is done.
  std::string finish() {
    if (!_thread.joinable()) return _received;
    // A client that failed before connecting leaves the accept waiting: wake it.
    if (!_answered) {
      try {
        tcp::socket poke(_io);
        poke.connect(_acceptor.local_endpoint());
      } catch (const std::exception&) {
      }
    }
    _thread.join();
    return _received;
  }

  detail::Origin origin() const {
    return {.tls = false, .host = "127.0.0.1", .port = std::to_string(_acceptor.local_endpoint().port())};
  }

 private:
  void serve() {
    tcp::socket socket(_io);
    _acceptor.accept(socket);
    std::string bytes;
    char chunk[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = bytes.find("\r\n\r\n")) == std::string::npos) {
      bytes.append(chunk, socket.read_some(asio::buffer(chunk)));
    }
    const std::size_t length_at = bytes.find("Content-Length: ");
    const std::size_t length =
        length_at < head_end ? std::stoul(bytes.substr(length_at + 16, bytes.find("\r\n", length_at) - length_at - 16))
                             : 0;
    while (bytes.size() < head_end + 4 + length) bytes.append(chunk, socket.read_some(asio::buffer(chunk)));
    _received = bytes;
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")));
    _answered = true;
  }

  asio::io_context _io;
  tcp::acceptor _acceptor;
  std::string _received;
  std::atomic<bool> _answered = false;
  std::thread _thread;
};

host::Task<int> exchange_over_loopback(detail::Origin origin, detail::WireRequest request) {
  const detail::TimeLimits limits(std::chrono::seconds(10), NO_TIMEOUT);
  auto connection = co_await detail::open_connection(origin, nullptr, limits);
  const detail::WireResponse answer = co_await connection->exchange(request, limits, 1024);
  co_return answer.status_code;
}

TEST(RequestWire, HeadFieldsAndBodyGoOutAsWritten) {
  struct Case {
    const char* name;
    detail::WireRequest request;
    const char* expected;
  };
  const Case cases[] = {
      {"no body", {"GET", "/api/m?x=1", {{"Host", "h:1"}, {"Accept", "*/*"}}, std::nullopt},
       "GET /api/m?x=1 HTTP/1.1\r\nHost: h:1\r\nAccept: */*\r\n\r\n"},
      {"a body gets its length last", {"POST", "/m", {{"Host", "h"}, {"content-type", "application/json"}}, "{\"a\":1}"},
       "POST /m HTTP/1.1\r\nHost: h\r\ncontent-type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {"a body-carrying method without body says 0", {"PUT", "/m", {{"Host", "h"}}, std::nullopt},
       "PUT /m HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"values are trimmed, names kept as written", {"DELETE", "/m/a%2Fb", {{"x-Id", "  v w \t"}}, std::nullopt},
       "DELETE /m/a%2Fb HTTP/1.1\r\nx-Id: v w\r\n\r\n"},
      {"a caller's length is replaced by the body's", {"PATCH", "/m", {{"Content-Length", "99"}, {"X", "1"}}, "ab"},
       "PATCH /m HTTP/1.1\r\nX: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"an empty body of a GET has no length", {"GET", "/", {{"Host", "h"}}, ""},
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"a method of the caller's own", {"PURGE-ALL", "/m", {}, std::nullopt}, "PURGE-ALL /m HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPeer peer;
    EXPECT_EQ(test_support::run_task(exchange_over_loopback(peer.origin(), c.request)), 204);
    EXPECT_EQ(peer.finish(), c.expected);
  }
}

}  // namespace
}  // namespace http
