/*
 * Drives AsyncClient against loopback HTTP servers and checks both ends: the Response or exception
 * the caller gets, and the requests and connections the server recorded. A typical test adds
 * routes, runs a coroutine to its end with run_task(), then reads the server's records. Each
 * run_task() has its own event loop, and pooled connections close with it, so tests of connection
 * reuse put their requests into one coroutine. Raw bytes, dripped replies and a hand-written
 * socket server produce the failures, and the last tests repeat requests over TLS with certificate
 * checks on and off.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "http/url.hpp"
#include "support/ends_cancelled.hpp"
#include "support/http_server.hpp"
#include "support/run_task.hpp"

namespace http {
namespace {

using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::run_task;

// Returns the parameters the route matched, so the response shows how the server split and decoded
// the path: /items/7 gives {"id":"7"}.
HttpReply echo_path_params(const HttpRequest& request) {
  host::Json params = host::Json::object();
  for (const auto& [name, value] : request.path_params) params[name] = value;
  return HttpReply::json(params);
}

// gtest builds a new fixture for each test, so request and connection counts start from zero. The
// echo route gives one fixed answer for every method; what the client really sent has to be read
// from server.requests().
class AsyncClientTest : public ::testing::Test {
 protected:
  AsyncClientTest() {
    server.route("*", "/api/echo", [](const HttpRequest&) { return HttpReply::json({{"ok", true}}); });
    server.route("GET", "/items/{id}", echo_path_params);
    // Gives no answer, so a request to it ends only by a timeout or by cancellation.
    server.route("GET", "/hang", [](const HttpRequest&) { return HttpReply::hang(); });
  }

  HttpServer server;
};

TEST_F(AsyncClientTest, SendsMethodUrlHeadersAndJsonBody) {
  // The base URL has a path of its own, and "/echo" is appended to it: the leading slash does not
  // send the request to the server's root.
  AsyncClient client({.base_url = server.base_url() + "/api",
                      .headers = {{"Authorization", "Token k"}, {"X-Default", "d"}}});
  // A list parameter becomes one pair per element (ids=1&ids=2) and the space in "a b" is sent as
  // %20. The request's x-default is spelled in another case than the client's X-Default, to show
  // that names match regardless of case.
  auto response = run_task(client.post(
      "/echo", {.params = {{"ids", {1, 2}}, {"q", "a b"}},
                .json = host::Json{{"query", "tea"}, {"n", 1}, {"text", "é"}},
                .headers = {{"x-default", "override"}}}));

  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.reason_phrase, "OK");
  EXPECT_EQ(response.json(), (host::Json{{"ok", true}}));
  EXPECT_EQ(response.headers.get("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response.method, "POST");
  EXPECT_EQ(response.url, server.base_url() + "/api/echo?ids=1&ids=2&q=a%20b");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/echo?ids=1&ids=2&q=a%20b");
  EXPECT_EQ(got.query_values("ids"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(got.query_value("q"), "a b");
  EXPECT_EQ(got.headers.get("authorization"), "Token k");
  // get_all() would return two values if the request's header had been added beside the client's
  // default instead of replacing it.
  EXPECT_EQ(got.headers.get_all("x-default"), std::vector<std::string>{"override"});
  EXPECT_EQ(got.headers.get("content-type"), "application/json");
  EXPECT_EQ(got.headers.get("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(got.body, R"({"query":"tea","n":1,"text":"é"})");
}

TEST_F(AsyncClientTest, SendsRawContentAndNoBodyWhenThereIsNone) {
  AsyncClient client({.base_url = server.base_url()});
  // The path has no leading slash and the base URL no trailing one, so the client has to supply
  // the slash between them.
  run_task(client.put("api/echo", {.content = "a,b", .headers = {{"Content-Type", "text/csv"}}}));
  run_task(client.get("api/echo"));
  run_task(client.delete_("api/echo"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, "a,b");
  EXPECT_EQ(requests[0].headers.get("content-type"), "text/csv");
  // A request without a body must not announce one: no content type, and no chunked encoding that
  // would make the server wait for chunks.
  for (const auto& request : {requests[1], requests[2]}) {
    SCOPED_TRACE(request.method);
    EXPECT_EQ(request.body, "");
    EXPECT_FALSE(request.headers.contains("content-type"));
    EXPECT_FALSE(request.headers.contains("transfer-encoding"));
  }
  EXPECT_EQ(requests[2].method, "DELETE");
}

TEST_F(AsyncClientTest, RefusesTwoBodiesTogether) {
  AsyncClient client({.base_url = server.base_url()});
  // Every pair out of the three body options. An empty JSON object counts as a body too, so it
  // conflicts just as a full one does.
  const RequestOptions two_bodies[] = {
      {.json = host::Json::object(), .content = "x"},
      {.json = host::Json::object(), .json_text = "{}"},
      {.content = "x", .json_text = "{}"},
  };
  for (const RequestOptions& options : two_bodies)
    EXPECT_THROW(run_task(client.post("api/echo", options)), host::ValueError);
  // The options are refused before anything is sent, so the server has seen no request.
  EXPECT_EQ(server.request_count(), 0u);
}

// A body written beforehand goes out as a `json` body does: the same bytes and headers, and a
// Content-Type of the client's own wins in both.
TEST_F(AsyncClientTest, JsonTextIsSentAsAJsonBodyIs) {
  const host::Json body{{"query", "tea"}, {"n", 1}, {"text", "é"}};
  for (const bool own_type : {false, true}) {
    SCOPED_TRACE(own_type);
    // Both rounds share one server; clearing its record makes entries 0 and 1 belong to this
    // round.
    server.clear_requests();
    Headers defaults;
    if (own_type) defaults.add("Content-Type", "text/plain");
    AsyncClient client({.base_url = server.base_url(), .headers = defaults});
    run_task(client.post("api/echo", {.json = body}));
    // This is `body` written out by hand, with the same key order and no spaces, so that the two
    // requests can match byte for byte.
    run_task(client.post("api/echo", {.json_text = R"({"query":"tea","n":1,"text":"é"})"}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, requests[0].body);
    // Compares the whole header lists, so a header that only one of the two body forms adds would
    // fail here.
    EXPECT_EQ(requests[1].headers, requests[0].headers);
    EXPECT_EQ(requests[1].headers.get("content-type"), own_type ? "text/plain" : "application/json");
  }
}

TEST_F(AsyncClientTest, EncodedPathSegmentsArriveAsOneSegment) {
  AsyncClient client({.base_url = server.base_url()});
  // Unencoded, these would change the URL's structure: "a/b" would be two segments and miss the
  // /items/{id} route, "?" and "#" would start a query or fragment, and "." and ".." could be
  // resolved away. "100%" and "a+b" check that the escaping is undone exactly once.
  for (const std::string id : {"a/b", "x?y#z", "..", ".", "é ü", "100%", "a+b"}) {
    SCOPED_TRACE(id);
    auto response = run_task(client.get("items/" + encode_path_segment(id)));
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.json(), (host::Json{{"id", id}}));
  }
}

TEST_F(AsyncClientTest, ErrorStatusesRaiseWithStatusAndHeaders) {
  server.route("GET", "/status/{code}", [](const HttpRequest& request) {
    HttpReply reply = HttpReply::json({{"detail", "nope"}}, std::stoi(request.path_params.at("code")));
    reply.headers.add("Retry-After", "30");
    reply.headers.add("Location", "/elsewhere");
    return reply;
  });
  AsyncClient client({.base_url = server.base_url()});
  // An error status does not make the request itself throw; that happens in raise_for_status(). It
  // also throws for 301 and 307, which reach the caller because this client does not follow
  // redirects.
  for (int status : {301, 307, 400, 401, 404, 429, 500, 503, 599}) {
    SCOPED_TRACE(status);
    auto response = run_task(client.get("status/" + std::to_string(status)));
    EXPECT_EQ(response.status_code, status);
    try {
      response.raise_for_status();
      ADD_FAILURE() << "no error raised";
    } catch (const HTTPStatusError& e) {
      EXPECT_EQ(e.status_code(), status);
      EXPECT_EQ(e.headers().get("retry-after"), "30");
    }
  }
  auto ok = run_task(client.get("status/201"));
  EXPECT_NO_THROW(ok.raise_for_status());
}

TEST_F(AsyncClientTest, RedirectsAreReturnedUnlessFollowing) {
  server.route("*", "/old", [](const HttpRequest&) {
    HttpReply reply = HttpReply::text("moved", 307);
    reply.headers.add("Location", "/api/echo");
    return reply;
  });
  AsyncClient client({.base_url = server.base_url()});
  ASSERT_FALSE(client.follow_redirects());
  auto response = run_task(client.post("old", {.json = host::Json{{"a", 1}}}));
  EXPECT_EQ(response.status_code, 307);
  EXPECT_TRUE(response.is_redirect());
  // The Location header held only a path; next_url() has resolved it against the address of the
  // request.
  EXPECT_EQ(response.next_url(), server.base_url() + "/api/echo");
  EXPECT_THROW(response.raise_for_status(), HTTPStatusError);
  // A count of one shows that the redirect was reported and not followed.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(AsyncClientTest, FollowedRedirectsKeepOrDropTheBodyByStatus) {
  struct Case {
    int status;
    const char* method_after;
    const char* body_after;
  };
  // 307 and 308 repeat the request with its method and body. After 302 and 303 a POST becomes a
  // GET, and its body is dropped.
  const Case cases[] = {
      {307, "POST", R"({"a":1})"},
      {308, "POST", R"({"a":1})"},
      {302, "GET", ""},
      {303, "GET", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A server of its own per case, so entry 0 is the first POST and entry 1 the request that
    // followed the redirect.
    HttpServer local;
    local.route("POST", "/old", [status = c.status](const HttpRequest&) {
      HttpReply reply = HttpReply::text("moved", status);
      reply.headers.add("Location", "/new");
      return reply;
    });
    local.route("*", "/new", [](const HttpRequest&) { return HttpReply::json({{"ok", true}}); });
    AsyncClient client({.base_url = local.base_url(), .follow_redirects = true});
    auto response = run_task(client.post("old", {.json = host::Json{{"a", 1}}}));
    EXPECT_EQ(response.status_code, 200);
    // The response carries the address that finally answered, not the one first asked for.
    EXPECT_EQ(response.url, local.base_url() + "/new");
    const auto requests = local.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.method_after);
    EXPECT_EQ(requests[1].body, c.body_after);
  }
}

TEST_F(AsyncClientTest, EndlessRedirectsStopAtTheLimit) {
  server.route("GET", "/loop", [](const HttpRequest&) {
    HttpReply reply = HttpReply::text("again", 302);
    reply.headers.add("Location", "/loop");
    return reply;
  });
  AsyncClient client({.base_url = server.base_url(), .follow_redirects = true, .max_redirects = 3});
  EXPECT_THROW(run_task(client.get("loop")), TooManyRedirects);
  // The first request plus three followed redirects make four. The fourth 302 would need a fourth
  // redirect, so the client raises instead of sending a fifth request.
  EXPECT_EQ(server.request_count(), 4u);
}

// Credentials go only to the origin they were given for: a redirect to another origin (here
// another port) sends none of them, while one within the origin keeps them.
TEST_F(AsyncClientTest, FollowedRedirectsSendCredentialsOnlyWithinTheOrigin) {
  HttpServer elsewhere;
  elsewhere.route("*", "/landing", [](const HttpRequest&) { return HttpReply::json({{"ok", true}}); });
  server.route("GET", "/away", [target = elsewhere.base_url() + "/landing"](const HttpRequest&) {
    HttpReply reply = HttpReply::text("moved", 302);
    reply.headers.add("Location", target);
    return reply;
  });
  server.route("GET", "/near", [](const HttpRequest&) {
    HttpReply reply = HttpReply::text("moved", 302);
    reply.headers.add("Location", "/api/echo");
    return reply;
  });
  AsyncClient client({.base_url = server.base_url(),
                      .headers = {{"Authorization", "Token k"},
                                  {"Proxy-Authorization", "Basic p"},
                                  {"Cookie", "session=s"},
                                  {"X-Keep", "1"}},
                      .follow_redirects = true});

  EXPECT_EQ(run_task(client.get("away")).status_code, 200);
  const auto landed = elsewhere.requests();
  ASSERT_EQ(landed.size(), 1u);
  for (const char* name : {"authorization", "proxy-authorization", "cookie"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(landed[0].headers.contains(name));
  }
  // An ordinary default header still crosses to the other origin; it is the credentials that are
  // held back.
  EXPECT_EQ(landed[0].headers.get("x-keep"), "1");

  EXPECT_EQ(run_task(client.get("near")).status_code, 200);
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The last request recorded is the one for /api/echo, sent after the redirect from /near.
  EXPECT_EQ(requests.back().headers.get("authorization"), "Token k");
  EXPECT_EQ(requests.back().headers.get("cookie"), "session=s");
}

TEST_F(AsyncClientTest, AServerThatNeverAnswersTimesOut) {
  AsyncClient client({.base_url = server.base_url(), .timeout = std::chrono::milliseconds(200)});
  try {
    run_task(client.get("hang"));
    ADD_FAILURE() << "no error raised";
  } catch (const TimeoutException& e) {
    // The class name tells which step ran out of time. The connection was made and the request
    // sent, so it was the wait for the answer.
    EXPECT_EQ(e.class_name(), "ReadTimeout");
  }
  // A per-request timeout replaces the client's.
  AsyncClient patient({.base_url = server.base_url(), .timeout = NO_TIMEOUT});
  // The client itself has no limit, so if the request's own timeout were ignored, this call would
  // not return.
  EXPECT_THROW(run_task(patient.get("hang", {.timeout = std::chrono::milliseconds(100)})), ReadTimeout);
}

TEST(AsyncClient, ConnectionFailuresAreConnectErrors) {
  std::string closed_url;
  {
    // Starting a server and letting it go gives an address that was just in use and should now
    // have no listener, without having to guess a free port.
    HttpServer gone;
    closed_url = gone.base_url();
  }
  // Without a base URL, the client is given absolute URLs.
  AsyncClient client({.timeout = std::chrono::seconds(5)});
  try {
    run_task(client.get(closed_url + "/x"));
    ADD_FAILURE() << "no error raised";
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.class_name(), "ConnectError");
  }
  // A name that never resolves (".invalid" is reserved for that): a failed connection, and
  // never a Boost or resolver error. Depending on the resolver it fails or times out.
  EXPECT_THROW(run_task(client.get("http://no-such-host.invalid/x")), TransportError);
}

TEST_F(AsyncClientTest, BrokenResponsesAreTransportErrors) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* kind;
  };
  // The expected kind depends on how the answer fails. Bytes that are not valid HTTP give
  // ProtocolError; a connection that ends too early gives ReadError, as with 3 of 10 promised
  // bytes, or none at all.
  const Case cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "ProtocolError"},
      {"bad header", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "ProtocolError"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "ReadError"},
      {"nothing at all", "", "ReadError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer broken;
    broken.set_fallback([bytes = std::string(c.bytes)](const HttpRequest&) { return HttpReply::raw(bytes); });
    AsyncClient client({.base_url = broken.base_url()});
    try {
      run_task(client.get("x"));
      ADD_FAILURE() << "no error raised";
    } catch (const TransportError& e) {
      // The catch takes the common base class, so the name has to be compared to tell the kinds
      // apart.
      EXPECT_EQ(e.class_name(), c.kind) << e.message();
    }
  }
}

TEST_F(AsyncClientTest, ABodyPastTheResponseLimitIsRefusedNotBuffered) {
  struct Case {
    const char* name;
    std::string bytes;
    bool refused;
  };
  // 4096 bytes are 1000 in hexadecimal, the chunk length written in the second case below, and
  // four times the limit of 1024.
  const std::string big(4096, 'x');
  // The first case has to be refused on its Content-Length alone, since no body follows. The
  // chunked case declares no total, so the count has to be kept while reading. The last case has
  // exactly 1024 bytes and passes: the limit itself is still allowed.
  const Case cases[] = {
      {"declared length past the limit, body never sent",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", true},
      {"chunked body growing past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + big + "\r\n0\r\n\r\n", true},
      {"body up to the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'y'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server_of_case;
    server_of_case.set_fallback([bytes = c.bytes](const HttpRequest&) { return HttpReply::raw(bytes); });
    // The limit set on the client, or on the one request (which replaces the client's).
    AsyncClient limited({.base_url = server_of_case.base_url(), .max_response_bytes = 1024});
    AsyncClient unlimited({.base_url = server_of_case.base_url()});
    for (AsyncClient* client : {&limited, &unlimited}) {
      try {
        const Response response =
            run_task(client == &limited ? client->get("x") : client->get("x", {.max_response_bytes = 1024}));
        // Reached only when the request succeeded, so a case marked as refused fails here if no
        // error was raised.
        EXPECT_FALSE(c.refused);
        EXPECT_EQ(response.text.size(), 1024u);
      } catch (const ProtocolError& e) {
        EXPECT_TRUE(c.refused);
        EXPECT_EQ(e.class_name(), "ResponseTooLargeError");
        EXPECT_EQ(e.message(), "Response body from " + server_of_case.base_url().substr(7) + " exceeds 1024 bytes");
      }
    }
  }
}

// A server that answers a byte at a time: each read makes progress, so only a limit on the
// whole request ends it. The per-step limit is off, so nothing else can.
TEST_F(AsyncClientTest, TheTotalTimeoutCutsAServerThatDripsItsAnswer) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    HttpReply reply;  // each takes seconds to send whole
  };
  // At one byte every 100 ms, the 55-byte body takes about 5.5 s and the 40-byte raw answer about
  // 4 s, both far beyond the total timeout of 1000 ms.
  const Case cases[] = {
      {"head whole, body dripped", HttpReply::drip_body(R"({"results": [)" + std::string(40, ' ') + "]}", milliseconds(100))},
      {"head dripped", HttpReply::drip("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", milliseconds(100))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer dripping;
    dripping.set_fallback([reply = c.reply](const HttpRequest&) { return reply; });
    AsyncClient client({.base_url = dripping.base_url(), .timeout = NO_TIMEOUT, .total_timeout = milliseconds(1000)});
    try {
      run_task(client.get("x"));
      ADD_FAILURE() << "no error raised";
    } catch (const ReadTimeout& e) {
      EXPECT_EQ(e.message(), "Timed out waiting for the response from " + dripping.base_url().substr(7) +
                                 " (the request's total timeout of 1000 ms passed)");
    }
    // The connection the cut request was on is not kept: the next request opens its own.
    EXPECT_THROW(run_task(client.get("x")), ReadTimeout);
    EXPECT_EQ(dripping.connection_count(), 2u);
  }
}

// One deadline for the request and the redirects it follows: hops that each end well within
// the total timeout are cut together. A request's own total timeout replaces the client's.
TEST_F(AsyncClientTest, ARequestAndItsRedirectsShareOneTotalTimeout) {
  using std::chrono::milliseconds;
  HttpServer slow;
  // Hop n answers 302 to hop n+1 in about 300 ms (its last 30 bytes 10 ms apart); hop 5 answers 200.
  slow.route("GET", "/hop/{n}", [](const HttpRequest& request) {
    // The route parameter drives the chain: hop 1 points to hop 2 and so on up to hop 5, which
    // answers 200. Five answers of about 300 ms add up to 1.5 s, more than the 1000 ms total,
    // though each one alone stays well below it.
    const int n = std::stoi(request.path_params.at("n"));
    const std::string head = n < 5 ? "HTTP/1.1 302 Found\r\nLocation: /hop/" + std::to_string(n + 1) +
                                         "\r\nContent-Length: 0\r\nX-Padding: " + std::string(30, 'p') + "\r\n\r\n"
                                   : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Padding: " + std::string(30, 'p') +
                                         "\r\n\r\n{}";
    HttpReply reply = HttpReply::drip(head, milliseconds(10));
    // Sends the head at once up to its last 30 bytes. The padding ensures that these are filler
    // and line ends, so what is slow is the end of the answer and not its status or Location.
    reply.drip_from = head.size() - 30;
    return reply;
  });
  AsyncClient client({.base_url = slow.base_url(),
                      .timeout = NO_TIMEOUT,
                      .total_timeout = milliseconds(1000),
                      .follow_redirects = true});
  // The deadline may fall while a hop is read or while the next hop's connection is opened: the
  // step that was running names itself, and the cause is the total timeout either way.
  try {
    run_task(client.get("hop/1"));
    ADD_FAILURE() << "no error raised";
  } catch (const TimeoutException& e) {
    EXPECT_NE(e.message().find("(the request's total timeout of 1000 ms passed)"), std::string::npos) << e.message();
  }

  // The same chain without a total timeout runs to its end, which shows that the deadline stopped
  // it above and not the number of redirects.
  const Response whole = run_task(client.get("hop/1", {.total_timeout = NO_TIMEOUT}));
  EXPECT_EQ(whole.status_code, 200);
  EXPECT_EQ(whole.url, slow.base_url() + "/hop/5");
}

// Bodies around the sizes where the connection's read buffer changes (its first read, one
// read's worth, the room kept while idle) come back byte for byte, big and small in turn on
// one kept-alive connection.
TEST_F(AsyncClientTest, BodiesOfEverySizeComeBackWholeOnOneConnection) {
  // Builds a body whose bytes depend on their position, so a lost or shifted stretch shows up in
  // the comparison. The i / 26 term moves the pattern on by one letter in each row of 26: index 0
  // gives 'a', index 1 gives 'h', and index 26 gives (182 + 1) % 26 = 1, so 'b'.
  auto body_of = [](std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return body;
  };
  server.route("GET", "/bytes/{size}", [&](const HttpRequest& request) {
    return HttpReply::text(body_of(std::stoul(request.path_params.at("size"))));
  });
  // Small sizes follow large ones on purpose: the 3 after 300 * 1024 and the 0 at the end would
  // reveal bytes left over from a longer answer.
  const std::size_t sizes[] = {0, 1, 511, 512, 513, 10 * 1024, 300 * 1024, 3, 16 * 1024 + 1, 64 * 1024 + 1, 700, 0};
  AsyncClient client({.base_url = server.base_url()});
  std::vector<std::string> bodies;
  // The coroutine reaches its captures through the lambda object, a temporary that lives until
  // this full statement ends. That is long enough because run_task() finishes the coroutine before
  // it returns; storing the task and running it later would leave the captures dangling.
  run_task([&]() -> host::Task<void> {
    for (std::size_t size : sizes) bodies.push_back((co_await client.get("bytes/" + std::to_string(size))).text);
  }());
  ASSERT_EQ(bodies.size(), std::size(sizes));
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], body_of(sizes[i])) << sizes[i];
  EXPECT_EQ(server.connection_count(), 1u);

  // A chunked body, whose length no header gives, in chunks of several sizes.
  const std::string big = body_of(70 * 1024);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes grow as 1, 8, 43, 218, 1093, 5468, 27343. The comma order matters: `start`
  // advances by the size just used before `step` changes. The next step, 136718, is more than the
  // 37506 bytes left, and substr() cuts the last piece to fit.
  for (std::size_t start = 0, step = 1; start < big.size(); start += step, step = step * 5 + 3) {
    const std::string piece = big.substr(start, step);
    char length[32];
    // Chunk lengths are written in hexadecimal, so a piece of 43 bytes is announced as "2b".
    std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
    chunked += length + piece + "\r\n";
  }
  // A chunk of length zero marks the end of the body.
  chunked += "0\r\n\r\n";
  HttpServer raw_server;
  raw_server.set_fallback([chunked](const HttpRequest&) { return HttpReply::raw(chunked); });
  AsyncClient raw_client({.base_url = raw_server.base_url()});
  EXPECT_EQ(run_task(raw_client.get("x")).text, big);
}

TEST_F(AsyncClientTest, RefusesHeadersThatWouldBreakTheRequest) {
  AsyncClient client({.base_url = server.base_url()});
  // A line break in a value would start a header line of its own. The other entries are a NUL byte
  // in a value, a space in a name and an empty name. The NUL case passes its length of 3
  // explicitly, since a plain literal would end at the NUL.
  const Headers bad[] = {
      {{"X-Id", "1\r\nX-Injected: yes"}},
      {{"X-Id", std::string("a\0b", 3)}},
      {{"Bad Name", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : bad) {
    EXPECT_THROW(run_task(client.get("api/echo", {.headers = headers})), host::ValueError);
  }
  // The method is checked as well, because it is written at the very start of the request line and
  // could carry a line break into it.
  EXPECT_THROW(run_task(client.request("GET /x HTTP/1.1\r\n", "api/echo")), host::ValueError);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AsyncClientTest, DefaultHeadersThatWouldBreakARequestAreRefusedWhenSet) {
  const Headers bad[] = {
      {{"X-Id", "1\r\nX-Injected: yes"}},
      {{"Bad Name", "v"}},
  };
  for (const auto& headers : bad) {
    // The constructor checks the defaults itself, so a bad header surfaces where it is set and not
    // at some later request.
    EXPECT_THROW(AsyncClient({.base_url = server.base_url(), .headers = headers}), host::ValueError);
    AsyncClient client({.base_url = server.base_url(), .headers = {{"X-Id", "good"}}});
    EXPECT_THROW(client.update_headers(headers), host::ValueError);
    // A refused update leaves the old headers as they were.
    EXPECT_EQ(client.headers(), (Headers{{"X-Id", "good"}}));
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AsyncClientTest, ManyConcurrentRequestsOnOneClientAreAllAnswered) {
  AsyncClient client({.base_url = server.base_url()});
  constexpr int COUNT = 50;
  // The tasks are collected first and then awaited together by gather(), so the requests overlap
  // on one loop.
  auto responses = run_task([&]() -> host::Task<std::vector<Response>> {
    std::vector<host::Task<Response>> tasks;
    for (int i = 0; i < COUNT; ++i) tasks.push_back(client.get("items/" + std::to_string(i)));
    co_return co_await host::gather(std::move(tasks));
  }());
  ASSERT_EQ(responses.size(), static_cast<std::size_t>(COUNT));
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_EQ(responses[i].status_code, 200);
    // Each response has to carry the id of its own request, so answers swapped between concurrent
    // requests would fail here.
    EXPECT_EQ(responses[i].json(), (host::Json{{"id", std::to_string(i)}}));
  }
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(COUNT));
  // An upper bound and not an exact count: a request that starts after another has finished may
  // reuse its connection, so fewer than 50 connections are fine too.
  EXPECT_LE(server.connection_count(), static_cast<std::size_t>(COUNT));
}

TEST_F(AsyncClientTest, SequentialRequestsReuseOneConnection) {
  AsyncClient client({.base_url = server.base_url()});
  // All the requests share one coroutine and therefore one loop; with a run_task() each, no
  // connection would live long enough to be reused.
  run_task([&]() -> host::Task<void> {
    for (int i = 0; i < 3; ++i) co_await client.get("items/" + std::to_string(i));
    // A HEAD response has headers but no body; the connection must stay usable after it.
    auto head = co_await client.request("HEAD", "api/echo");
    EXPECT_EQ(head.status_code, 200);
    EXPECT_EQ(head.text, "");
    co_await client.post("api/echo", {.json = host::Json::array()});
  }());
  // Three GETs, the HEAD and the POST.
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(AsyncClientTest, AConnectionTheServerClosedIsReplacedTransparently) {
  bool first = true;
  server.route("GET", "/once", [&first](const HttpRequest&) {
    HttpReply reply = HttpReply::json({{"ok", true}});
    // std::exchange returns the old value, so this is true for the first reply and false from then
    // on: only the first connection is closed after its answer.
    reply.close_after = std::exchange(first, false);  // only the server thread touches `first`
    return reply;
  });
  AsyncClient client({.base_url = server.base_url()});
  run_task([&]() -> host::Task<void> {
    co_await client.get("once");
    auto second = co_await client.get("once");
    EXPECT_EQ(second.status_code, 200);
  }());
  // The second request is recorded once, on the new connection, and the caller sees a plain 200
  // instead of an error from the closed one.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.connection_count(), 2u);
}

// A reused connection the server closes without answering, after the request arrived: the
// server may have acted on it, so only a method whose repeat changes nothing is sent again.
TEST_F(AsyncClientTest, ARequestTheServerClosedOnUnansweredIsSentAgainOnlyWhenIdempotent) {
  struct Case {
    const char* method;
    bool sent_again;
  };
  // PUT and DELETE are idempotent in HTTP, so sending them twice has the effect of sending them
  // once. POST and PATCH carry no such promise.
  for (const Case c : {Case{"POST", false}, Case{"PATCH", false}, Case{"PUT", true}, Case{"DELETE", true}}) {
    SCOPED_TRACE(c.method);
    HttpServer closing;
    closing.route("GET", "/warm", [](const HttpRequest&) { return HttpReply::json({{"ok", true}}); });
    bool first = true;  // only the server thread touches it
    closing.route(c.method, "/write", [&first](const HttpRequest&) {
      // The first write is closed on without an answer; a second one, if the client sends it, gets
      // a 200.
      return std::exchange(first, false) ? HttpReply::close() : HttpReply::json({{"ok", true}});
    });
    AsyncClient client({.base_url = closing.base_url()});
    bool answered = false;
    run_task([&]() -> host::Task<void> {
      co_await client.get("warm");  // the write goes on this connection, reused
      try {
        // When the client gives up, the exception skips this assignment and `answered` stays
        // false, as expected for POST and PATCH.
        answered = (co_await client.request(c.method, "write", {.json = host::Json::object()})).status_code == 200;
      } catch (const http::TransportError&) {
      }
    }());
    std::size_t writes = 0;
    // The warm-up GET is recorded too, so only requests for /write are counted.
    for (const HttpRequest& request : closing.requests()) writes += request.path == "/write" ? 1 : 0;
    EXPECT_EQ(writes, c.sent_again ? 2u : 1u);
    EXPECT_EQ(answered, c.sent_again);
  }
}

// A server that answers one GET on a connection it keeps, reads the request after it whole,
// then stops: its listener closes before that connection does, so any new connection is
// refused. As a server stopped while working on a request it may have applied.
class StoppingServer {
 public:
  // The port is left at zero, so the system picks a free one and getsockname() reads it back. The
  // socket is already listening when the constructor returns, so a client can connect before the
  // thread reaches accept().
  StoppingServer() {
    _listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(_listener, 4) != 0 ||
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback listener");
    _port = ntohs(address.sin_port);
    // Started last, because the thread uses _listener, which has to be set up by then.
    _thread = std::thread([this] { _serve(); });
  }
  // Waits for _serve() to finish. A test must therefore have connected a client, or the thread
  // stays in accept() and the join does not return.
  ~StoppingServer() { _thread.join(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(_port); }

 private:
  // Reads until `marker` has arrived on `connection` (a request's end).
  static bool read_until(int connection, std::string& got, const std::string& marker) {
    char buffer[4096];
    // Searches everything received so far and not just the newest bytes, so a marker split across
    // two reads is still found.
    while (got.find(marker) == std::string::npos) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      // Zero means that the client closed the connection, a negative value that the read failed;
      // either way the marker will not come.
      if (n <= 0) return false;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  void _serve() {
    const int connection = ::accept(_listener, nullptr, nullptr);
    std::string got;
    // The first request is a GET without a body, so the blank line after its headers is its end.
    if (connection >= 0 && read_until(connection, got, "\r\n\r\n")) {
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      (void)::send(connection, ok.data(), ok.size(), MSG_NOSIGNAL);
      // Emptied so that the search for "{}" sees only the second request.
      got.clear();
      (void)read_until(connection, got, "{}");  // the write's head and its body, "{}"
    }
    ::close(_listener);
    if (connection >= 0) ::close(connection);
  }

  int _listener = -1;
  int _port = 0;
  std::thread _thread;
};

// The write went out whole and its connection closed unanswered; sent again, it meets a server
// that takes no connection. The failure raised is the first one (its answer lost, so it may
// have been applied), never the refused connection, which would say the write reached nothing.
TEST_F(AsyncClientTest, AResendThatReachesNoServerLeavesTheFirstAttemptsFailure) {
  StoppingServer stopping;
  AsyncClient client({.base_url = stopping.base_url()});
  std::string raised;
  run_task([&]() -> host::Task<void> {
    co_await client.get("warm");  // the write goes on this connection, reused
    try {
      co_await client.request("PUT", "write", {.json = host::Json::object()});
    } catch (const http::TransportError& e) {
      raised = e.class_name();
    }
  }());
  EXPECT_EQ(raised, "ReadError");
}

// The same, the second attempt refused (503 while the server goes down, 404 for what the first
// attempt deleted): a write still raises the first failure, since the refusal speaks of the
// second request only; a read, which changed nothing the first time, answers the refusal.
TEST_F(AsyncClientTest, AResendTheServerRefusedLeavesAWritesFirstFailure) {
  for (const int status : {503, 404}) {
    for (const char* method : {"PUT", "DELETE", "GET"}) {
      SCOPED_TRACE(std::string(method) + " " + std::to_string(status));
      HttpServer refusing;
      // Counts the requests for /target. The handler runs on the server's thread while the test
      // reads the count on its own, hence the atomic; the handler's copy of the shared pointer
      // keeps the counter alive.
      auto attempts = std::make_shared<std::atomic<int>>(0);
      refusing.route("GET", "/warm", [](const HttpRequest&) { return HttpReply::json({{"ok", true}}); });
      refusing.route(method, "/target", [attempts, status](const HttpRequest&) {
        // The count goes up before it is compared: the first attempt sees 1 and is closed on, the
        // second sees 2 and gets the refusal.
        return ++*attempts == 1 ? HttpReply::close() : HttpReply::json({{"detail", "down"}}, status);
      });
      AsyncClient client({.base_url = refusing.base_url()});
      std::string raised;
      int answered = 0;
      run_task([&]() -> host::Task<void> {
        co_await client.get("warm");  // the request goes on this connection, reused
        try {
          answered = (co_await client.request(method, "target")).status_code;
        } catch (const http::TransportError& e) {
          raised = e.class_name();
        }
      }());
      // Two attempts for every method here: GET, PUT and DELETE are all sent again, and they
      // differ only in which outcome the caller is given.
      EXPECT_EQ(attempts->load(), 2);
      if (std::string(method) == "GET") {
        EXPECT_EQ(answered, status);
      } else {
        EXPECT_EQ(raised, "ReadError");
      }
    }
  }
}

TEST_F(AsyncClientTest, AResponseAskingToCloseIsNotReused) {
  server.route("GET", "/bye", [](const HttpRequest&) {
    HttpReply reply = HttpReply::json({{"ok", true}});
    reply.headers.add("Connection", "close");
    return reply;
  });
  AsyncClient client({.base_url = server.base_url()});
  run_task([&]() -> host::Task<void> {
    co_await client.get("bye");
    co_await client.get("bye");
  }());
  // Both requests ran on one loop, where a kept connection would have served them together, so the
  // second connection comes from the "Connection: close" header.
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(AsyncClientTest, CancellingAnInFlightRequestRaisesCancelledError) {
  // With no timeout set, the cancellation is the only thing that can end the request.
  AsyncClient client({.base_url = server.base_url(), .timeout = NO_TIMEOUT});
  run_task([&]() -> host::Task<void> {
    auto pending = host::create_task(client.get("hang"));
    // Waits until the server has the request, so the cancel hits one that is really in flight and
    // not a task that has yet to send anything.
    co_await server.wait_for_requests(1);
    pending.cancel();
    EXPECT_TRUE(co_await test_support::ends_cancelled(pending));
    // The client stays usable.
    auto after = co_await client.get("api/echo");
    EXPECT_EQ(after.status_code, 200);
  }());
}

TEST_F(AsyncClientTest, AClientOutlivesTheLoopsItRanOn) {
  AsyncClient client({.base_url = server.base_url()});
  // Each run has its own loop; the first loop's pooled connection closes with that loop.
  EXPECT_EQ(run_task(client.get("items/1")).status_code, 200);
  EXPECT_EQ(run_task(client.get("items/2")).status_code, 200);
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(AsyncClientTest, BaseUrlAndHeadersCanBeReplaced) {
  // This first address is never meant to be contacted; the request below succeeds only if the new
  // base URL has taken its place.
  AsyncClient client({.base_url = "http://127.0.0.1:1/old",
                      .headers = {{"Authorization", "Token old"}, {"X-Keep", "1"}},
                      .timeout = std::chrono::seconds(300)});
  client.set_base_url(server.base_url() + "/api");
  // Names are matched regardless of case, so "authorization" replaces the old token, while the
  // unknown name is added and X-Keep, not mentioned, stays.
  client.update_headers({{"authorization", "Token new"}, {"Mem0-User-ID", "u"}});
  // The rejected address has no scheme. The next check shows that the failed call left the earlier
  // base URL in force.
  EXPECT_THROW(client.set_base_url("localhost:8000"), host::ValueError);
  EXPECT_EQ(client.base_url(), server.base_url() + "/api");
  EXPECT_EQ(client.timeout(), std::chrono::seconds(300));

  run_task(client.get("echo"));
  const auto got = server.requests().at(0);
  EXPECT_EQ(got.target, "/api/echo");
  EXPECT_EQ(got.headers.get_all("authorization"), std::vector<std::string>{"Token new"});
  EXPECT_EQ(got.headers.get("x-keep"), "1");
  EXPECT_EQ(got.headers.get("mem0-user-id"), "u");
}

TEST(AsyncClient, RejectsABaseUrlItCannotUse) {
  // Both are refused when the client is built, before any request: the first has no http or https
  // scheme, the second has one the client does not speak.
  EXPECT_THROW(AsyncClient({.base_url = "localhost:8000"}), host::ValueError);
  EXPECT_THROW(AsyncClient({.base_url = "ftp://h/x"}), host::ValueError);
}

// A server that speaks TLS with a certificate the client does not trust unless it is given as
// ca_file or verification is turned off.
class TlsClientTest : public ::testing::Test {
 protected:
  TlsClientTest() {
    server.route("GET", "/secure", [](const HttpRequest&) { return HttpReply::json({{"tls", true}}); });
  }

  HttpServer server{{.tls = true}};
};

TEST_F(TlsClientTest, AnUntrustedCertificateFailsTheHandshake) {
  AsyncClient client({.base_url = server.base_url()});
  // Verification is on without being asked for. The failed handshake counts as a failure to
  // connect, so the request itself is never sent, as the zero count confirms.
  EXPECT_THROW(run_task(client.get("secure")), ConnectError);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TlsClientTest, VerificationOffOrATrustedCertificateConnects) {
  const std::string ca_file = server.certificate_file().string();
  // The same server reached by name instead of by address; verification has to accept the
  // certificate for both.
  const std::string by_name = "https://localhost:" + std::to_string(server.port());
  struct Case {
    const char* name;
    ClientOptions options;
  };
  const Case cases[] = {
      {"verification off", {.base_url = server.base_url(), .verify = false}},
      {"trusted, by address", {.base_url = server.base_url(), .ca_file = ca_file}},
      {"trusted, by name", {.base_url = by_name, .ca_file = ca_file}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncClient client(c.options);
    // Two requests within one coroutine, so the second can use the connection, and the TLS
    // handshake, of the first.
    auto response = run_task([&]() -> host::Task<Response> {
      co_await client.get("secure");
      co_return co_await client.get("secure");
    }());
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.json(), (host::Json{{"tls", true}}));
  }
  // Three clients with two requests each.
  EXPECT_EQ(server.request_count(), 6u);
  EXPECT_EQ(server.connection_count(), 3u);  // one per client: TLS connections are reused too
}

TEST(TlsClient, ACertificateForAnotherHostFailsVerification) {
  // The certificate is valid for other.example alone. It is passed as ca_file below, so trust is
  // not the problem, and what is left to fail is the check of the host name.
  HttpServer server({.tls = true, .tls_subject_alt_names = "DNS:other.example"});
  server.route("GET", "/secure", [](const HttpRequest&) { return HttpReply::json({{"tls", true}}); });
  const std::string ca_file = server.certificate_file().string();
  for (const auto& base_url : {server.base_url(), "https://localhost:" + std::to_string(server.port())}) {
    SCOPED_TRACE(base_url);
    AsyncClient client({.base_url = base_url, .ca_file = ca_file});
    EXPECT_THROW(run_task(client.get("secure")), ConnectError);
  }
  // Turning verification off skips the host name check as well, and the same server then answers.
  AsyncClient unverified({.base_url = server.base_url(), .verify = false});
  EXPECT_EQ(run_task(unverified.get("secure")).status_code, 200);
}

}  // namespace
}  // namespace http
