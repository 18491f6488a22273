// Servers end kept-alive connections on their own: at their idle limit, after a number of
// requests, as an answer goes out, with an orderly close (FIN) or an abortive one (RST). HTTP/1.1
// lets either side close a persistent connection at any time (RFC 9112 section 9.6), and asks a
// client that sees a connection close before the answer came to send again only what may go
// twice (section 9.3.1; idempotent methods, RFC 9110 section 9.2.2). The client never fails a
// request that changes nothing on the server for such a close, never sends a write twice, and
// takes what the server announces: "Connection: close" ends reuse, "Keep-Alive: timeout=<s>"
// shortens the idle time it keeps a connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "http/client.hpp"
#include "http/delivery.hpp"
#include "support/http_server.hpp"
#include "support/proxy_sockets.hpp"
#include "support/run_task.hpp"

namespace kept_alive_close_test {
namespace {

using namespace std::chrono_literals;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::KeepAliveEnd;
using test_support::run_task;

// The server's idle limit in these cases: short, so that a sequence spaced at it runs quickly.
constexpr auto IDLE_LIMIT = 100ms;
constexpr int CALLS = 30;

// A server that answers reads and writes, counting each write by its id, and ends its
// connections as `ending` says.
class EndingServer {
 public:
  explicit EndingServer(KeepAliveEnd ending) : server({.keep_alive = ending}) {
    server.route("POST", "/search", [](const HttpRequest&) { return HttpReply::json({{"rows", host::Json::array()}}); });
    server.route("POST", "/write", [this](const HttpRequest& request) {
      const std::lock_guard lock(_mutex);
      ++_writes[request.json().at("id").get<int>()];
      return HttpReply::json({{"ok", true}});
    });
  }

  // The most times one write arrived.
  int most_arrivals_of_a_write() const {
    const std::lock_guard lock(_mutex);
    int most = 0;
    for (const auto& [id, count] : _writes) most = std::max(most, count);
    return most;
  }

  HttpServer server;

 private:
  mutable std::mutex _mutex;
  std::map<int, int> _writes;  // guarded by _mutex
};

struct Outcome {
  int read_failures = 0;
  int write_failures = 0;  // told, for a failing case's message
};

// CALLS rounds of a replay-safe read and a write, each round `gap` after the last, so requests
// go out as the server's limit ends their connection.
host::Task<Outcome> rounds(http::AsyncClient& client, std::chrono::milliseconds gap) {
  Outcome outcome;
  for (int round = 0; round < CALLS; ++round) {
    if (gap.count() > 0) co_await host::sleep(gap);
    try {
      co_await client.post("search", {.json = host::Json{{"query", "tea"}}, .replay_safe = true});
    } catch (const http::TransportError&) {
      ++outcome.read_failures;
    }
    try {
      co_await client.post("write", {.json = host::Json{{"id", round}}});
    } catch (const http::TransportError&) {
      // A write whose connection closed as it went out may have been read: it fails, unrepeated.
      ++outcome.write_failures;
    }
  }
  co_return outcome;
}

TEST(KeptAliveClose, ARequestThatChangesNothingSurvivesEveryWayAServerEndsAConnectionAndAWriteNeverGoesTwice) {
  struct Case {
    const char* name;
    KeepAliveEnd ending;
    std::chrono::milliseconds gap;
  };
  const Case cases[] = {
      {"idle limit, FIN", {.idle_limit = IDLE_LIMIT}, IDLE_LIMIT},
      {"idle limit, RST", {.idle_limit = IDLE_LIMIT, .reset = true}, IDLE_LIMIT},
      {"right after each answer, FIN", {.requests_per_connection = 1}, 0ms},
      {"right after each answer, RST", {.requests_per_connection = 1, .reset = true}, 0ms},
      {"after every 3 requests, FIN", {.requests_per_connection = 3}, 0ms},
      {"after every 3 requests, RST", {.requests_per_connection = 3, .reset = true}, 0ms},
      {"50 ms after answering, FIN", {.idle_limit = 50ms}, 50ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndingServer ending(c.ending);
    http::AsyncClient client({.base_url = ending.server.base_url(), .timeout = 10s, .total_timeout = 10s});
    const Outcome outcome = run_task(rounds(client, c.gap));
    EXPECT_EQ(outcome.read_failures, 0) << outcome.write_failures << " writes failed";
    // A write sent as the close crosses it may fail (the server may have read it), never twice.
    EXPECT_LE(ending.most_arrivals_of_a_write(), 1);
  }
}

// The server closed the idle connection before the write went: the client finds it closed (a
// look at the socket before each reuse) and sends the write once, on a new connection.
TEST(KeptAliveClose, AWriteAfterTheServerClosedItsIdleConnectionGoesOnceOnANewOne) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "RST" : "FIN");
    EndingServer ending({.idle_limit = IDLE_LIMIT, .reset = reset});
    http::AsyncClient client({.base_url = ending.server.base_url()});
    int status = 0;
    run_task([&]() -> host::Task<void> {
      co_await client.post("search", {.json = host::Json::object(), .replay_safe = true});
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (ending.server.open_connection_count() != 0 && std::chrono::steady_clock::now() < deadline) {
        co_await host::sleep(5ms);
      }
      status = (co_await client.post("write", {.json = host::Json{{"id", 1}}})).status_code;
    }());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(ending.most_arrivals_of_a_write(), 1);
    EXPECT_EQ(ending.server.connection_count(), 2u);
  }
}

// The close meets the request itself: the server reads it and closes without answering.
TEST(KeptAliveClose, ARequestTheCloseMeetsGoesAgainOnlyWhenItChangesNothing) {
  struct Case {
    const char* name;
    bool replay_safe;
    bool reset;
  };
  for (const Case c : {Case{"replay-safe POST, FIN", true, false}, Case{"replay-safe POST, RST", true, true},
                       Case{"write, FIN", false, false}, Case{"write, RST", false, true}}) {
    SCOPED_TRACE(c.name);
    HttpServer closing({.keep_alive = {.reset = c.reset}});
    closing.route("GET", "/warm", [](const HttpRequest&) { return HttpReply::json({{"ok", true}}); });
    auto arrivals = std::make_shared<std::atomic<int>>(0);
    closing.route("POST", "/call", [arrivals](const HttpRequest&) {
      return ++*arrivals == 1 ? HttpReply::close() : HttpReply::json({{"ok", true}});
    });
    http::AsyncClient client({.base_url = closing.base_url()});
    bool answered = false;
    std::string raised;
    run_task([&]() -> host::Task<void> {
      co_await client.get("warm");  // the call goes on this connection, reused
      try {
        answered = (co_await client.post("call", {.json = host::Json::object(), .replay_safe = c.replay_safe}))
                       .status_code == 200;
      } catch (const http::TransportError& error) {
        raised = error.class_name();
      }
    }());
    EXPECT_EQ(answered, c.replay_safe);
    EXPECT_EQ(arrivals->load(), c.replay_safe ? 2 : 1);
    if (!c.replay_safe) EXPECT_EQ(raised, "ReadError");
  }
}

// Waits on the client's loop, a bounded time, until the server has no connection open.
host::Task<bool> all_closed(const HttpServer& server, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (server.open_connection_count() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await host::sleep(5ms);
  }
  co_return true;
}

TEST(KeptAliveClose, AnAnnouncedKeepAliveTimeoutShortensTheIdleTimeAndConnectionCloseEndsReuse) {
  // The server keeps idle connections as long as the client likes and says it keeps them 1 s;
  // the client's own expiry is an hour. Only the announcement can make it close them, and it
  // does on its own timer, with no request to look.
  HttpServer announcing({.keep_alive = {.announced_timeout_seconds = 1}});
  announcing.route("GET", "/ok", [](const HttpRequest&) { return HttpReply::json({{"ok", true}}); });
  announcing.route("GET", "/bye", [](const HttpRequest&) {
    HttpReply reply = HttpReply::json({{"ok", true}});
    reply.headers.add("Connection", "close");
    return reply;
  });
  http::AsyncClient client({.base_url = announcing.base_url(), .keepalive_expiry = std::chrono::hours(1)});
  bool closed = false;
  run_task([&]() -> host::Task<void> {
    co_await client.get("ok");
    co_await client.get("ok");  // at once: the same connection
    EXPECT_EQ(announcing.connection_count(), 1u);
    closed = co_await all_closed(announcing, 10s);
    co_await client.get("bye");
    co_await client.get("ok");  // "Connection: close" ended the last one
  }());
  EXPECT_TRUE(closed);
  EXPECT_EQ(announcing.connection_count(), 3u);
}

TEST(KeptAliveClose, IdleConnectionsCloseAtTheirExpiryWithoutARequestToLook) {
  HttpServer server;
  server.route("GET", "/ok", [](const HttpRequest&) { return HttpReply::json({{"ok", true}}); });
  http::AsyncClient client({.base_url = server.base_url(), .keepalive_expiry = 200ms});
  bool closed = false;
  run_task([&]() -> host::Task<void> {
    std::vector<host::Task<http::Response>> burst;
    for (int i = 0; i < 8; ++i) burst.push_back(client.get("ok"));
    co_await host::gather(std::move(burst));
    closed = co_await all_closed(server, 10s);
  }());
  EXPECT_TRUE(closed);
}

// A server that reads the start of one request and resets the connection (an abortive close,
// SO_LINGER of 0), as a server stopped while a large request streams in: what it read, it may
// have acted on.
class ResetMidRequest {
 public:
  static constexpr std::size_t READ_BEFORE_RESET = 4096;

  ResetMidRequest()
      : _thread([this] {
          const int fd = _listener.accept();
          if (fd < 0) return;
          char buffer[1024];
          std::size_t read = 0;
          while (read < READ_BEFORE_RESET) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            read += static_cast<std::size_t>(got);
          }
          const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
          ::close(fd);
        }) {}
  ~ResetMidRequest() { _thread.join(); }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(_listener.port()); }

 private:
  test_support::LoopbackListener _listener;
  std::jthread _thread;
};

// A write that fails on its way says it may have been applied only once bytes of it may have
// reached the server: a connection refused, or a kept-alive connection the server closed before
// the write (it then goes once on a new one), is a refusal; part of the request read before the
// server reset the connection, or all of it read and the connection closed unanswered, may have
// been acted on.
TEST(KeptAliveClose, AFailedWriteSaysItMayHaveBeenAppliedOnlyOnceBytesOfItMayHaveArrived) {
  struct Case {
    const char* name;
    std::function<std::string()> serve;  // the server's base URL
    bool large;                          // the body far larger than the sockets' buffers
    const char* raised;
    std::optional<std::string> applied_by;
  };
  std::optional<ResetMidRequest> resetting;
  std::optional<HttpServer> closing;
  const std::vector<Case> cases = {
      {"NothingListens",
       [] {
         const test_support::LoopbackListener gone;
         return "http://127.0.0.1:" + std::to_string(gone.port());
       },
       true, "ConnectError", std::nullopt},
      {"PartReadThenReset",
       [&] {
         resetting.emplace();
         return resetting->base_url();
       },
       true, "PartlySentError", "no_answer"},
      {"AllReadThenClosedUnanswered",
       [&] {
         closing.emplace();
         closing->route("POST", "/write", [](const HttpRequest&) { return HttpReply::close(); });
         return closing->base_url();
       },
       false, "ReadError", "no_answer"},
  };
  const std::string large_body(16 * 1024 * 1024, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::AsyncClient client({.base_url = c.serve()});
    std::string raised;
    std::optional<std::string> applied_by;
    run_task([&]() -> host::Task<void> {
      try {
        co_await client.post("write", {.content = c.large ? large_body : std::string("{}")});
      } catch (const http::TransportError& error) {
        raised = error.class_name();
        applied_by = http::applied_despite_failure(error);
      }
    }());
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(applied_by, c.applied_by);
    resetting.reset();
    closing.reset();
  }
}

}  // namespace
}  // namespace kept_alive_close_test
