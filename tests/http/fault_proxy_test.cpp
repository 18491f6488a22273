// The fault proxy the road tests put in front of their stand-ins: what passes, passes whole;
// each fault acts on the requests its rule matches, as many times as it says; restarts follow
// the clock, the requests, or the test's word.
#include "support/fault_proxy.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "support/http_server.hpp"
#include "support/proxy_sockets.hpp"
#include "support/run_task.hpp"

namespace test_support {
namespace {

using http::AsyncClient;

std::string text_of(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

class FaultProxyTest : public ::testing::Test {
 protected:
  FaultProxyTest() {
    server.route("*", "/echo", [](const HttpRequest& request) { return HttpReply::text(request.body); });
  }

  // The text a POST of `body` to /echo gets back through the proxy, or the class of the error.
  std::string post(AsyncClient& client, std::string body) {
    try {
      return run_task(client.post("echo", {.content = std::move(body)})).text;
    } catch (const http::HTTPError& error) {
      return error.class_name();
    }
  }

  HttpServer server;
  FaultProxy proxy{server.base_url()};
};

TEST_F(FaultProxyTest, RequestsNoRuleMatchesAndTheirAnswersPassWholeOnOneConnection) {
  AsyncClient client({.base_url = proxy.base_url()});
  const std::size_t sizes[] = {0, 1, 70 * 1024, 3, 300 * 1024, 0};
  std::vector<std::string> answers;
  // One loop for all, so the client keeps its one connection.
  run_task([&]() -> host::Task<void> {
    for (std::size_t size : sizes) answers.push_back((co_await client.post("echo", {.content = text_of(size)})).text);
  }());
  ASSERT_EQ(answers.size(), std::size(sizes));
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], text_of(sizes[i])) << sizes[i];
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(proxy.forwarded(), std::size(sizes));

  // A chunked answer, whose length no header gives.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string big = text_of(70 * 1024);
  for (std::size_t start = 0, step = 1; start < big.size(); start += step, step = step * 5 + 3) {
    const std::string piece = big.substr(start, step);
    char length[32];
    std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
    chunked += length + piece + "\r\n";
  }
  server.route("GET", "/chunked", [chunked = chunked + "0\r\n\r\n"](const HttpRequest&) { return HttpReply::raw(chunked); });
  EXPECT_EQ(run_task(client.get("chunked")).text, big);
}

TEST_F(FaultProxyTest, AnAnswerLostAfterApplyingReachesTheServerOnceAndTheClientNever) {
  struct Case {
    const char* name;
    FaultRule rule;
    std::string heard;  // what the client gets
  };
  const Case cases[] = {
      {"cut", {.path = "/echo", .body = "apply", .fault = Fault::cut_after_applied}, "ReadError"},
      {"503", {.path = "/echo", .body = "apply", .fault = Fault::replace_after_applied}, "{\"detail\": \"Service Unavailable\"}"},
      {"429 with its own body",
       {.path = "/echo", .body = "apply", .fault = Fault::replace_after_applied, .status = 429, .reply_body = "{}"},
       "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    const std::size_t rule = proxy.add_rule(c.rule);
    AsyncClient client({.base_url = proxy.base_url()});
    EXPECT_EQ(post(client, "read"), "read");  // no match: the body differs
    EXPECT_EQ(post(client, "apply"), c.heard);
    EXPECT_EQ(proxy.fired(rule), 1);
    // Once only: the next match passes.
    EXPECT_EQ(post(client, "apply"), "apply");
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_EQ(server.requests()[1].body, "apply");
  }
}

TEST_F(FaultProxyTest, AReplacedAnswerCarriesItsStatusAndRetryAfterAndActsAsOftenAsItsRuleSays) {
  const std::size_t rule = proxy.add_rule({.method = "POST",
                                           .path = "/echo",
                                           .fault = Fault::replace_after_applied,
                                           .status = 429,
                                           .retry_after = 7,
                                           .skip = 1,
                                           .times = 2});
  AsyncClient client({.base_url = proxy.base_url()});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    const http::Response response = run_task(client.post("echo", {.content = "x"}));
    statuses.push_back(response.status_code);
    if (response.status_code == 429) EXPECT_EQ(response.headers.get("retry-after"), "7");
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 429, 429, 200}));
  EXPECT_EQ(proxy.fired(rule), 2);
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(FaultProxyTest, ASilentServerNeverAnswersAndReceivesTheRequestOnlyWhenItApplies) {
  for (const Fault fault : {Fault::silent, Fault::silent_after_applied}) {
    const bool applied = fault == Fault::silent_after_applied;
    SCOPED_TRACE(applied ? "after applying" : "swallowed");
    server.clear_requests();
    const std::size_t rule = proxy.add_rule({.path = "/echo", .fault = fault});
    AsyncClient client({.base_url = proxy.base_url(), .timeout = std::chrono::milliseconds(300)});
    EXPECT_EQ(post(client, "x"), "ReadTimeout");
    EXPECT_EQ(proxy.fired(rule), 1);
    EXPECT_EQ(server.request_count(), applied ? 1u : 0u);
  }
}

TEST_F(FaultProxyTest, ARefusalAnswersItsStatusAndBodyAndNeverReachesTheServer) {
  const std::size_t rule = proxy.add_rule({.method = "POST",
                                           .path = "/echo",
                                           .fault = Fault::refuse,
                                           .status = 413,
                                           .reply_body = R"({"detail": "too big"})"});
  AsyncClient client({.base_url = proxy.base_url()});
  run_task([&]() -> host::Task<void> {
    const http::Response refused = co_await client.post("echo", {.content = "x"});
    EXPECT_EQ(refused.status_code, 413);
    EXPECT_EQ(refused.reason_phrase, "Content Too Large");
    EXPECT_EQ(refused.text, R"({"detail": "too big"})");
    // The connection serves on: the next request passes once the rule is spent.
    proxy.clear_rules();
    EXPECT_EQ((co_await client.post("echo", {.content = "y"})).text, "y");
  }());
  EXPECT_EQ(proxy.fired(rule), 1);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].body, "y");
}

// A slow answer comes whole, after its delay; a trickling one whole too, a byte at a time, so
// only a limit on the whole request ends it early. Both were applied: the server had the request.
TEST_F(FaultProxyTest, ASlowAnswerWaitsWholeAndATricklingOneComesAByteAtATime) {
  const std::size_t slow = proxy.add_rule(
      {.path = "/echo", .body = "slow", .fault = Fault::slow, .delay = std::chrono::milliseconds(1500), .times = 2});
  const std::size_t trickle = proxy.add_rule(
      {.path = "/echo", .body = "drip", .fault = Fault::trickle, .delay = std::chrono::milliseconds(10), .times = 2});
  AsyncClient hasty({.base_url = proxy.base_url(), .timeout = std::chrono::milliseconds(500)});
  EXPECT_EQ(post(hasty, "slow"), "ReadTimeout");
  AsyncClient patient({.base_url = proxy.base_url(), .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(post(patient, "slow"), "slow");
  EXPECT_EQ(post(patient, "drip"), "drip");
  // The whole trickle takes a gap per byte, a hundred and more: past a limit on the whole request.
  AsyncClient bounded({.base_url = proxy.base_url(), .timeout = std::chrono::seconds(30),
                       .total_timeout = std::chrono::milliseconds(200)});
  EXPECT_EQ(post(bounded, "drip"), "ReadTimeout");
  EXPECT_EQ(proxy.fired(slow), 2);
  EXPECT_EQ(proxy.fired(trickle), 2);
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(FaultProxyTest, ARestartClosesOpenConnectionsRefusesNewOnesThenServesAgain) {
  const int open = connect_loopback(proxy.port());
  ASSERT_GE(open, 0);
  // Down long enough that the refusal below is seen well before it ends.
  proxy.restart_every(std::chrono::seconds(2), std::chrono::milliseconds(1500));
  ASSERT_TRUE(proxy.wait_restarts(1));
  char byte = 0;
  EXPECT_EQ(::recv(open, &byte, 1, 0), 0);  // closed by the restart
  ::close(open);
  EXPECT_EQ(connect_loopback(proxy.port()), -1);
  proxy.stop_restarts();
  ASSERT_TRUE(proxy.wait_listening());
  AsyncClient client({.base_url = proxy.base_url()});
  EXPECT_EQ(post(client, "back"), "back");
}

TEST_F(FaultProxyTest, ARefusalNeverReachesTheServerAndACutClientLeavesItWorking) {
  AsyncClient client({.base_url = proxy.base_url()});
  const std::size_t refused = proxy.add_rule({.path = "/echo", .body = "no", .fault = Fault::refuse, .status = 429});
  const http::Response answer = run_task(client.post("echo", {.content = "no"}));
  EXPECT_EQ(answer.status_code, 429);
  EXPECT_EQ(answer.text, "{\"detail\": \"Too Many Requests\"}");
  EXPECT_EQ(proxy.fired(refused), 1);
  EXPECT_EQ(server.request_count(), 0u);

  // The client's connection ends while the server still holds the request; the server answers
  // it afterwards, to nobody.
  std::shared_ptr<RequestHold> held = server.hold("POST", "/echo");
  const std::size_t cut = proxy.add_rule({.path = "/echo", .fault = Fault::cut_while_applying});
  EXPECT_EQ(post(client, "late"), "ReadError");
  EXPECT_EQ(proxy.fired(cut), 1);
  ASSERT_TRUE(held->wait_held());
  held->release();
  EXPECT_EQ(post(client, "next"), "next");
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[0].body, "late");
}

TEST_F(FaultProxyTest, ARestartPacedByTheRequestsComesRightAfterForwardingTheLastOne) {
  for (const bool abrupt : {false, true}) {
    SCOPED_TRACE(abrupt ? "abrupt" : "graceful");
    server.clear_requests();
    const int restarts = proxy.restarts();
    proxy.restart_every_requests(2, std::chrono::milliseconds(50), abrupt);
    AsyncClient client({.base_url = proxy.base_url()});
    EXPECT_EQ(post(client, "one"), "one");
    // The second request reaches the server; its answer is lost with the connection.
    EXPECT_EQ(post(client, "two"), "ReadError");
    // The client may see its connection end before the proxy has counted the restart.
    ASSERT_TRUE(proxy.wait_restarts(restarts + 1));
    EXPECT_EQ(proxy.restarts(), restarts + 1);
    proxy.stop_restarts();
    ASSERT_TRUE(proxy.wait_listening());
    EXPECT_EQ(post(client, "three"), "three");
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_EQ(server.requests()[1].body, "two");
  }
}

TEST_F(FaultProxyTest, DownOnTheTestsWordNothingListensUntilItComesUp) {
  AsyncClient client({.base_url = proxy.base_url()});
  EXPECT_EQ(post(client, "before"), "before");
  proxy.go_down();
  EXPECT_EQ(connect_loopback(proxy.port()), -1);
  EXPECT_EQ(post(client, "down"), "ConnectError");
  proxy.come_up();
  EXPECT_EQ(post(client, "after"), "after");
  EXPECT_EQ(server.request_count(), 2u);
}

// What a client on a raw socket reads after sending `request`, until the connection closes or
// what it read ends with `tail`.
std::string read_answer(int fd, const std::string& request, const std::string& tail) {
  std::string got;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // the proxy's sockets do not wait
  if (!send_all(fd, request)) return got;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
    if (got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0) break;
  }
  return got;
}

// The interim heads go first, whole and in order, then the server's own answer unchanged; the
// answer announcing itself the last ends its connection, the server's own connection fields
// replaced.
TEST_F(FaultProxyTest, InterimHeadsPrecedeTheAnswerAndALastAnswerEndsItsConnection) {
  const std::string early_hints = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  const std::size_t interim = proxy.add_rule({.path = "/echo",
                                              .body = "hint",
                                              .fault = Fault::interim,
                                              .delay = std::chrono::milliseconds(5),
                                              .interim = {"HTTP/1.1 100 Continue\r\n\r\n", early_hints},
                                              .split_interim = true,
                                              .slow_body = true});
  proxy.add_rule({.path = "/echo", .body = "last", .fault = Fault::last_answer});
  const int hinted_fd = connect_loopback(proxy.port());
  const std::string hinted =
      read_answer(hinted_fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nhint", "hint");
  ::close(hinted_fd);
  const std::string expected_start = "HTTP/1.1 100 Continue\r\n\r\n" + early_hints + "HTTP/1.1 200 ";
  EXPECT_EQ(hinted.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(hinted.substr(hinted.size() - 4), "hint");
  EXPECT_EQ(proxy.fired(interim), 1);

  const int last_fd = connect_loopback(proxy.port());
  const std::string last = read_answer(last_fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nlast", "last");
  EXPECT_NE(last.find("\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5, max=1\r\n"), std::string::npos) << last;
  EXPECT_EQ(last.substr(last.size() - 4), "last");
  char byte = 0;
  EXPECT_EQ(::recv(last_fd, &byte, 1, 0), 0);  // and the connection ends with it
  ::close(last_fd);
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace test_support
