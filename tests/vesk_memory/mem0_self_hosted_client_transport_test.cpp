// The self-hosted client's transport: paths below the base URL, redirects, status errors,
// bodies that are not JSON and the per-request time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "http/errors.hpp"
#include "mem0_self_hosted_client_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/run_task.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using self_hosted_test::CleanEnv;
using self_hosted_test::Client;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::run_task;

// googletest builds a new fixture object for each test, so every test starts with its own server,
// without routes or recorded requests left by another.
class SelfHostedTransport : public CleanEnv, public ::testing::Test {
 protected:
  // Reads the address of the running server at the call, so the client always points at this
  // fixture's instance. The default of five seconds leaves room for ordinary replies; only the
  // time limit test passes a shorter one.
  Client make(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return Client({.api_key = "k", .host = server.base_url(), .timeout = timeout});
  }

  HttpServer server;
};

TEST_F(SelfHostedTransport, EveryPathGoesOnceBelowTheBaseUrl) {
  // The reply echoes the id taken from the path, so calls that name one memory get an object back,
  // while the route below answers the collection and search paths with an empty result list.
  server.route("*", "/api/memories/{id}",
               [](const HttpRequest& r) { return HttpReply::json({{"id", r.path_params.at("id")}}); });
  server.route("*", "/api/{endpoint}",
               [](const HttpRequest&) { return HttpReply::json({{"results", Json::array()}}); });
  // Trailing slashes of the host and a leading one of the prefix give no empty segment.
  Client client({.api_key = "k", .host = server.base_url() + "//", .api_prefix = "/api"});
  run_task(client.add({{"messages", Json::array()}, {"user_id", "u"}}));
  run_task(client.search({{"query", "q"}, {"user_id", "u"}}));
  run_task(client.get_all({{"user_id", "u"}}));
  run_task(client.get("m1"));
  run_task(client.update({{"memory_id", "m1"}, {"text", "t"}}));
  run_task(client.delete_("m1"));
  // Without an id the delete goes to the collection path, so the owner filter alone selects what
  // is deleted.
  run_task(client.delete_(std::nullopt, {{"user_id", "u"}}));
  std::vector<std::string> paths;
  for (const HttpRequest& request : server.requests()) paths.push_back(request.path);
  // The comparison covers order and count as well: seven calls must give exactly seven requests.
  // With a host ending in "//" and the prefix "/api", the add must arrive as "/api/memories",
  // neither as "///api/memories" nor with the prefix twice.
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/memories", "/api/search", "/api/memories",
                                             "/api/memories/m1", "/api/memories/m1",
                                             "/api/memories/m1", "/api/memories"}));
}

TEST_F(SelfHostedTransport, RedirectsAreNeverFollowedAndInsecureOnesAreRefused) {
  struct Case {
    int status;
    std::optional<std::string> location;
    bool refused;  // RuntimeError; otherwise HTTPStatusError
  };
  const Case cases[] = {
      {307, "http://evil.example/memories", true},
      {308, "http://evil.example/", true},
      {307, "https://safe.example/memories", false},
      {308, std::nullopt, false},
      {302, "http://evil.example/memories", false},
      {301, "https://safe.example/", false},
      {303, "/elsewhere", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location.value_or("<none>"));
    // A new server per case keeps the request count below to that case alone.
    HttpServer redirecting;
    redirecting.route("*", "/{endpoint}", [&](const HttpRequest&) {
      HttpReply reply = HttpReply::json({{"results", Json::array()}}, c.status);
      if (c.location) reply.headers.add("Location", *c.location);
      return reply;
    });
    Client client({.api_key = "k", .host = redirecting.base_url()});
    // An exception of any other type leaves this block uncaught and fails the test.
    try {
      run_task(client.search({{"query", "q"}, {"user_id", "u"}}));
      ADD_FAILURE() << "expected an error";
    } catch (const host::RuntimeError& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.message(), "Refusing to follow insecure redirect to " + *c.location);
    } catch (const http::HTTPStatusError& e) {
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(e.status_code(), c.status);
    }
    // One request in total shows that the client neither followed the redirect nor tried the call
    // again.
    EXPECT_EQ(redirecting.request_count(), 1u);
  }
}

TEST_F(SelfHostedTransport, EveryNon2xxAnswerIsAStatusError) {
  // The list includes 300, the first status above the 2xx range, and 202, which is handled apart
  // because it must not raise a status error.
  for (int status : {202, 300, 400, 401, 404, 429, 500, 503}) {
    SCOPED_TRACE(status);
    HttpServer answering;
    answering.route("*", "/memories", [&](const HttpRequest&) {
      return HttpReply::json({{"detail", "x"}}, status);
    });
    Client client({.api_key = "k", .host = answering.base_url()});
    if (status == 202) {
      // A success, yet no listing: never read as an owner without memories.
      EXPECT_THROW(run_task(client.get_all({{"user_id", "u"}})), host::KeyError);
      continue;
    }
    try {
      run_task(client.get_all({{"user_id", "u"}}));
      ADD_FAILURE() << "expected HTTPStatusError";
    } catch (const http::HTTPStatusError& e) {
      EXPECT_EQ(e.status_code(), status);
    }
  }
}

TEST_F(SelfHostedTransport, ASuccessThatIsNotJsonFailsInDecoding) {
  server.route("*", "/memories/{id}", [](const HttpRequest&) { return HttpReply::text("not json"); });
  server.route("POST", "/search", [](const HttpRequest&) { return HttpReply::text("not json"); });
  Client client = make();
  EXPECT_THROW(run_task(client.search({{"query", "q"}, {"user_id", "u"}})), host::JSONDecodeError);
  // The failure comes only after the exchange: the server has already recorded the search with its
  // JSON body.
  EXPECT_EQ(server.requests().back().json()["query"], "q");
  // A request without a body sends none.
  EXPECT_THROW(run_task(client.get("m1")), host::JSONDecodeError);
  EXPECT_EQ(server.requests().back().body, "");
}

TEST_F(SelfHostedTransport, TheTimeoutLimitsEachRequest) {
  server.route("GET", "/memories/{id}", [](const HttpRequest&) { return HttpReply::hang(); });
  Client client = make(std::chrono::milliseconds(200));
  // The 200 ms limit ends the wait for a reply that does not come, and the error must be the read
  // timeout, not a general transport failure.
  EXPECT_THROW(run_task(client.get("m1")), http::ReadTimeout);
}

}  // namespace
}  // namespace vesk_memory::clients
