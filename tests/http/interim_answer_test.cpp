// Every answer belongs to its own request. A server, or a gateway in front of it, may send any
// number of interim answers (1xx) before the final one, and a client must read and ignore those
// it did not ask for (RFC 9110 section 15.2); "103 Early Hints" carries Link fields (RFC 8297).
// A "101 Switching Protocols" answers only a request that asked for an upgrade (RFC 9110 section
// 15.2.2), so here it is a broken answer. A connection goes back to the pool only when its answer
// was read to its end and nothing follows it: bytes past an answer answer nothing this client
// asked. A server that announces "Keep-Alive: max=<n>" takes no more than n requests on the
// connection; servers count it differently, so "max=1" is read as "this answer is the last".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "support/fault_proxy.hpp"
#include "support/http_server.hpp"
#include "support/run_task.hpp"
#include "support/time_scale.hpp"

namespace interim_answer_test {
namespace {

using namespace std::chrono_literals;
using test_support::Fault;
using test_support::FaultProxy;
using test_support::FaultRule;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::run_task;

const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string EARLY_HINTS =
    "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n"
    "Link: </script.js>; rel=preload; as=script\r\n\r\n";
const std::string SWITCHING = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

struct InterimCase {
  const char* name;
  FaultRule rule;
  bool refused;  // the answer is broken: the request fails with ProtocolError
};

std::vector<InterimCase> interim_cases() {
  const FaultRule base{.fault = Fault::interim, .times = FaultRule::ALWAYS};
  auto with = [&base](std::vector<std::string> heads, bool split = false, bool slow_body = false,
                      std::chrono::milliseconds delay = 0ms) {
    FaultRule rule = base;
    rule.interim = std::move(heads);
    rule.split_interim = split;
    rule.slow_body = slow_body;
    rule.delay = delay;
    return rule;
  };
  return {
      {"one 100", with({CONTINUE}), false},
      {"several 100s", with({CONTINUE, CONTINUE, CONTINUE}), false},
      {"103 with Link fields", with({EARLY_HINTS}), false},
      {"100 and 103, each split across reads", with({CONTINUE, EARLY_HINTS}, true, false, 30ms), false},
      // Slower than nothing, well within the per-read timeout.
      {"103, then a slow body", with({EARLY_HINTS}, false, true, 300ms), false},
      {"an unasked 101", with({SWITCHING}), true},
  };
}

class InterimAnswerTest : public ::testing::Test {
 protected:
  InterimAnswerTest() {
    server.route("POST", "/echo", [](const HttpRequest& request) { return HttpReply::text(request.body); });
  }

  HttpServer server;
  FaultProxy proxy{server.base_url()};
};

// Each request of a client's sequence gets its own answer, whatever interim answers came before
// it; the connection serves the next request once the final answer is read.
TEST_F(InterimAnswerTest, EachRequestGetsItsOwnAnswerAfterInterimAnswers) {
  for (const InterimCase& c : interim_cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t connections_before = server.connection_count();
    const std::size_t rule = proxy.add_rule(c.rule);
    http::AsyncClient client({.base_url = proxy.base_url(), .timeout = test_support::scaled(10s)});
    std::vector<std::string> answers;
    run_task([&]() -> host::Task<void> {
      for (const char* body : {"first", "second", "third"}) {
        try {
          answers.push_back((co_await client.post("echo", {.content = body})).text);
        } catch (const http::ProtocolError& error) {
          const std::string message = error.message();
          answers.push_back(message.find("127.0.0.1:" + std::to_string(proxy.port())) != std::string::npos
                                ? "ProtocolError naming the server"
                                : "ProtocolError: " + message);
        }
      }
    }());
    proxy.clear_rules();
    if (c.refused) {
      EXPECT_EQ(answers, std::vector<std::string>(3, "ProtocolError naming the server"));
      continue;
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(proxy.fired(rule), 3);
    // Kept alive through them: one connection for the three.
    EXPECT_EQ(server.connection_count() - connections_before, 1u);
  }
}

// The same when only the first request meets an interim answer: the request after it, on the
// same kept-alive connection, reads its own answer, not the first one's.
TEST_F(InterimAnswerTest, TheRequestAfterAnInterimAnswerReadsItsOwn) {
  for (InterimCase c : interim_cases()) {
    SCOPED_TRACE(c.name);
    c.rule.times = 1;
    proxy.add_rule(c.rule);
    http::AsyncClient client({.base_url = proxy.base_url(), .timeout = test_support::scaled(10s)});
    std::optional<std::string> first;
    std::string second;
    run_task([&]() -> host::Task<void> {
      try {
        first = (co_await client.post("echo", {.content = "mine"})).text;
      } catch (const http::ProtocolError&) {
      }
      second = (co_await client.post("echo", {.content = "yours"})).text;
    }());
    proxy.clear_rules();
    EXPECT_EQ(first, c.refused ? std::nullopt : std::optional<std::string>("mine"));
    EXPECT_EQ(second, "yours");
  }
}

// Interim answers count against the request's limits like any other bytes: a server that sends
// one and then nothing times out as a silent one does, and one that sends them without end is
// refused once they pass what any server sends before its answer.
TEST(InterimAnswerLimits, InterimAnswersWithNoFinalOneEndTheRequest) {
  struct Case {
    const char* name;
    std::string first;                 // sent at once
    std::optional<std::string> again;  // then sent again and again, or nothing more
    const char* error;
  };
  const std::string processing = "HTTP/1.1 102 Processing\r\n\r\n";
  const Case cases[] = {
      {"a 100, then silence", CONTINUE, std::nullopt, "ReadTimeout"},
      {"102s without end", processing, processing, "ProtocolError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.set_fallback([&c](const HttpRequest&) {
      HttpReply reply = HttpReply::raw(c.first);
      reply.action = HttpReply::Action::stream;
      reply.next = [again = c.again] { return std::optional<std::string>(again.value_or("")); };
      return reply;
    });
    http::AsyncClient client({.base_url = server.base_url(),
                              .timeout = test_support::scaled(std::chrono::milliseconds(300)),
                              .total_timeout = test_support::scaled(30s)});
    std::string error = "none";
    try {
      (void)run_task(client.post("x", {.content = "body"}));
    } catch (const http::HTTPError& raised) {
      error = raised.class_name();
    }
    EXPECT_EQ(error, c.error);
  }
}

// A server that sends more than its answer (a second answer nobody asked for, left in the read
// buffer with the first): the connection is out of step and is not used again.
TEST_F(InterimAnswerTest, AConnectionWithBytesPastItsAnswerIsNotReused) {
  const std::string doubled =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
  // The two answers in one write, the connection then held open, as a server out of step would.
  server.route("POST", "/doubled", [doubled](const HttpRequest&) {
    HttpReply reply = HttpReply::raw(doubled);
    reply.action = HttpReply::Action::stream;
    reply.next = [] { return std::optional<std::string>(std::string()); };
    return reply;
  });
  http::AsyncClient client({.base_url = server.base_url(), .timeout = test_support::scaled(10s)});
  std::string first;
  std::string second;
  run_task([&]() -> host::Task<void> {
    first = (co_await client.post("doubled", {.content = "a"})).text;
    second = (co_await client.post("echo", {.content = "b"})).text;
  }());
  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "b");
  EXPECT_EQ(server.connection_count(), 2u);
}

// A server that says each answer is the connection's last ("Keep-Alive: max=1") and then closes
// it: no request is sent on a connection after such an answer, so no write is lost to the close.
TEST_F(InterimAnswerTest, AServerSayingMaxOneGetsEachRequestOnANewConnection) {
  constexpr int REQUESTS = 20;
  // The close comes late, so a request sent on the connection meets it: the race a client loses
  // whenever it reuses such a connection.
  proxy.add_rule({.fault = Fault::last_answer, .delay = 60s, .times = FaultRule::ALWAYS});
  http::AsyncClient client({.base_url = proxy.base_url(), .timeout = test_support::scaled(10s)});
  int answered = 0;
  std::vector<std::string> failures;
  run_task([&]() -> host::Task<void> {
    for (int i = 0; i < REQUESTS; ++i) {
      try {
        const std::string body = "write " + std::to_string(i);
        if ((co_await client.post("echo", {.content = body})).text == body) ++answered;
      } catch (const http::HTTPError& error) {
        failures.push_back(error.message());
      }
    }
  }());
  EXPECT_EQ(answered, REQUESTS);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(REQUESTS));
}

// "max=<n>" above 1: the connection serves more than one request, and never more than n, however
// the server counts.
TEST(KeepAliveMax, AConnectionServesNoMoreRequestsThanTheServerAnnounced) {
  struct Case {
    const char* name;
    std::vector<std::string> announced;  // the Keep-Alive field of each answer on a connection
    std::size_t most_per_connection;     // the most requests one connection may carry
  };
  // Some servers repeat the limit on every answer, others count down what is left.
  const Case cases[] = {
      {"max=3 on every answer", {"timeout=5, max=3"}, 3},
      {"counting down from 3", {"timeout=5, max=3", "timeout=5, max=2", "timeout=5, max=1"}, 3},
      {"max=2 once, then nothing", {"max=2", ""}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    // Requests served so far on each connection; the server's thread alone touches it.
    auto served = std::make_shared<std::map<std::size_t, std::size_t>>();
    server.route("POST", "/echo", [&c, served](const HttpRequest& request) {
      const std::size_t on_connection = ++(*served)[request.connection];
      HttpReply reply = HttpReply::text(request.body);
      const std::string& field = c.announced[std::min(on_connection, c.announced.size()) - 1];
      if (!field.empty()) reply.headers.add("Keep-Alive", field);
      return reply;
    });
    http::AsyncClient client({.base_url = server.base_url()});
    constexpr int REQUESTS = 9;
    run_task([&]() -> host::Task<void> {
      for (int i = 0; i < REQUESTS; ++i) co_await client.post("echo", {.content = std::to_string(i)});
    }());
    std::map<std::size_t, std::size_t> per_connection;
    for (const HttpRequest& request : server.requests()) ++per_connection[request.connection];
    std::size_t most = 0;
    for (const auto& [connection, count] : per_connection) most = std::max(most, count);
    EXPECT_LE(most, c.most_per_connection);
    EXPECT_GT(most, 1u);  // the connection was kept while the server allowed it
  }
}

}  // namespace
}  // namespace interim_answer_test
