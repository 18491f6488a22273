/*
 * Drives the hosted-platform client, AsyncMemoryClient, over HTTP against local test servers,
 * checking both what it returns and which requests it sent. Calls are coroutines, so run_task runs
 * each to its end before the recorded requests are read. One fixture echoes method and path to pin
 * down the request format and the refusals; the other plays a platform that resolves a key to its
 * organisation and project. The last tests cover process-wide state: one-time setup, the user id
 * and telemetry capture.
 */
#include "mem0/memory_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "http/errors.hpp"
#include "mem0/setup.hpp"
#include "mem0/telemetry.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/platform_host.hpp"
#include "support/platform_server.hpp"
#include "support/run_task.hpp"

namespace mem0 {
namespace {

using host::Json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::PlatformServer;
using test_support::run_task;
using test_support::ScopedEnv;

// Starts each test with MEM0_API_KEY absent, so a key set on the machine can't satisfy a test that
// expects none, and with a server that echoes the method and path it received.
class HostedClientTest : public ::testing::Test {
 protected:
  HostedClientTest() {
    server.set_fallback([](const HttpRequest& r) {
      return HttpReply::json({{"method", r.method}, {"path", r.path}});
    });
  }

  AsyncMemoryClient make(AsyncMemoryClientOptions options = {}) {
    options.host = server.base_url();
    return AsyncMemoryClient("key", std::move(options));
  }

  ScopedEnv env{{"MEM0_API_KEY", std::nullopt}};
  HttpServer server;
};

TEST_F(HostedClientTest, TheKeyComesFromTheArgumentElseTheEnvironment) {
  EXPECT_EQ(AsyncMemoryClient("arg").api_key(), "arg");
  env.set("MEM0_API_KEY", "from-env");
  EXPECT_EQ(AsyncMemoryClient("").api_key(), "from-env");
  EXPECT_EQ(AsyncMemoryClient().api_key(), "from-env");
  EXPECT_EQ(AsyncMemoryClient().base_url(), DEFAULT_API_HOST);
}

TEST_F(HostedClientTest, ConstructionRefusesAMissingKeyOrHalfAnOrganisation) {
  try {
    AsyncMemoryClient client;
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(),
              "Mem0 API Key not provided. Please provide an API Key or set MEM0_API_KEY.");
  }
  try {
    AsyncMemoryClient client("k", {.org_id = "o"});
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "Please provide both org_id and project_id");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// The table pins where each argument ends up: path, query or body, with nullopt for a request that
// must carry no body. The client's organisation and project go into the query of the memory calls
// but into the path of project.get.
TEST_F(HostedClientTest, OperationsSpeakThePlatformsRestApi) {
  struct Case {
    const char* name;
    std::function<host::Task<Json>(AsyncMemoryClient&)> call;
    std::string method;
    std::string target;
    std::optional<Json> body;
  };
  const Json tree{{"AND", {{{"user_id", "u1"}}}}};
  const Case cases[] = {
      {"add",
       [](AsyncMemoryClient& c) {
         // The null metadata is dropped, while version stays in the body and the path remains
         // /v1/.
         return c.add({{"messages", Json::array()},
                       {"version", "v2"},
                       {"metadata", nullptr},
                       {"user_id", "u1"}});
       },
       "POST", "/v1/memories/?org_id=o&project_id=p",
       Json{{"messages", Json::array()}, {"version", "v2"}, {"user_id", "u1"}}},
      {"search",
       [&](AsyncMemoryClient& c) {
         // Here version picks the /v2/ path and leaves the body. The null threshold is dropped but
         // rerank survives, so an argument is not dropped for being false.
         return c.search({{"query", "tea"},
                          {"version", "v2"},
                          {"top_k", 5},
                          {"threshold", nullptr},
                          {"filters", tree},
                          {"rerank", false}});
       },
       "POST", "/v2/memories/search/?org_id=o&project_id=p",
       Json{{"query", "tea"}, {"top_k", 5}, {"filters", tree}, {"rerank", false}}},
      {"get_all",
       [&](AsyncMemoryClient& c) {
         return c.get_all({{"page", 2}, {"page_size", 100}, {"filters", tree}, {"version", "v2"}});
       },
       "POST", "/v2/memories/?org_id=o&project_id=p&page=2&page_size=100", Json{{"filters", tree}}},
      {"update",
       [](AsyncMemoryClient& c) {
         // The slash in the id must be escaped, a/b to a%2Fb, or it would split the id into two
         // path segments.
         return c.update({{"memory_id", "a/b"}, {"text", "new"}, {"metadata", {{"k", "v"}}}});
       },
       "PUT", "/v1/memories/a%2Fb/?org_id=o&project_id=p",
       Json{{"text", "new"}, {"metadata", {{"k", "v"}}}}},
      {"batch_delete",
       [](AsyncMemoryClient& c) {
         return c.batch_delete({{{"memory_id", "m1"}}, {{"memory_id", "m2"}}});
       },
       "DELETE", "/v1/batch/?org_id=o&project_id=p",
       Json{{"memories", {{{"memory_id", "m1"}}, {{"memory_id", "m2"}}}}}},
      {"delete_all",
       [](AsyncMemoryClient& c) {
         return c.delete_all({{"user_id", "u1"}, {"agent_id", ""}});
       },
       "DELETE", "/v1/memories/?org_id=o&project_id=p&user_id=u1", std::nullopt},
      {"project.get", [](AsyncMemoryClient& c) { return c.project.get(); }, "GET",
       "/api/v1/orgs/organizations/o/projects/p/", std::nullopt},
  };
  AsyncMemoryClient client = make({.org_id = "o", .project_id = "p"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    const Json answer = run_task(c.call(client));
    const HttpRequest request = server.only_request();
    EXPECT_EQ(answer["method"], c.method);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.headers.get("Authorization"), "Token key");
    if (c.body)
      EXPECT_EQ(host::json_dumps(request.json()), host::json_dumps(*c.body));
    else
      EXPECT_EQ(request.body, "");
  }
}

// Empty and null identifiers count as absent, so delete_all has nothing to narrow it and must fail
// before a request leaves; update likewise needs a memory id to form its path.
TEST_F(HostedClientTest, RefusalsSendNothing) {
  AsyncMemoryClient client = make();
  try {
    run_task(client.delete_all({{"user_id", ""}, {"agent_id", nullptr}}));
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), DELETE_ALL_IDENTIFIER_ERROR);
  }
  EXPECT_THROW(run_task(client.update({{"memory_id", ""}, {"text", "t"}})), host::ValueError);
  EXPECT_EQ(server.request_count(), 0u);
}

// For 302 and 307 the error carries the redirect's own status, which shows that the Location
// header was not followed. Each status gets a fresh server, so a count of 1 shows that the call
// was not retried, even after a 500.
TEST_F(HostedClientTest, EveryNon2xxAnswerIsAStatusError) {
  for (int status : {302, 307, 401, 404, 500}) {
    SCOPED_TRACE(status);
    HttpServer answering;
    answering.set_fallback([&](const HttpRequest&) {
      HttpReply reply = HttpReply::json({{"detail", "x"}}, status);
      reply.headers.add("Location", "https://elsewhere.example/");
      return reply;
    });
    AsyncMemoryClient client("k", {.host = answering.base_url()});
    try {
      run_task(client.search({{"query", "q"}}));
      ADD_FAILURE() << "expected HTTPStatusError";
    } catch (const http::HTTPStatusError& e) {
      EXPECT_EQ(e.status_code(), status);
    }
    EXPECT_EQ(answering.request_count(), 1u);
  }
}

// ---- The project of a client built from its key alone -----------------------------------------

TEST(HostedClientBaseUrl, ClientsWithoutAHostGoWhereTheDefaultPointsWhileItIsReplaced) {
  {
    // Inside this block the default host is replaced. A missing and an empty host both take the
    // replacement, an explicit one wins over it, and leaving the block restores the default.
    test_support::ScopedPlatformHost aimed("http://127.0.0.1:9");
    EXPECT_EQ(default_api_host(), "http://127.0.0.1:9");
    EXPECT_EQ(AsyncMemoryClient("k").base_url(), "http://127.0.0.1:9");
    EXPECT_EQ(AsyncMemoryClient("k", {.host = ""}).base_url(), "http://127.0.0.1:9");
    EXPECT_EQ(AsyncMemoryClient("k", {.host = "http://127.0.0.1:10"}).base_url(), "http://127.0.0.1:10");
  }
  EXPECT_EQ(default_api_host(), DEFAULT_API_HOST);
  EXPECT_EQ(AsyncMemoryClient("k").base_url(), DEFAULT_API_HOST);
}

// Clients from make() have a key but no organisation or project, so project.get() takes two steps:
// the key lookup supplies the ids, then the project is fetched. Tests replace the first answer and
// count both kinds of request.
class ProjectLookupTest : public ::testing::Test {
 protected:
  AsyncMemoryClient make() { return AsyncMemoryClient("platform-key", {.host = platform.base_url()}); }

  // Answers the key lookup with `reply` from now on.
  void answer_key_lookup(HttpReply reply) {
    platform.intercept([reply = std::move(reply)](const HttpRequest& request) -> std::optional<HttpReply> {
      if (request.path == PlatformServer::KEY_LOOKUP) return reply;
      return std::nullopt;
    });
  }

  std::size_t key_lookups() const { return platform.request_count(PlatformServer::KEY_LOOKUP); }
  std::size_t project_lookups() const { return platform.request_count(PlatformServer::PROJECTS); }

  PlatformServer platform{{.project = {{"name", "travel-app"}}}};
};

// A key tied to no project, with both ids missing or both null, is not an error: the answer is
// null and no project is requested.
TEST_F(ProjectLookupTest, TheKeyLookupNamesTheProjectToFetch) {
  struct Case {
    const char* name;
    Json key_answer;
    Json project;  // what project.get() answers
    bool fetches_project;
  };
  const Case cases[] = {
      {"both ids", {{"org_id", "org-1"}, {"project_id", "proj-1"}, {"role", "owner"}},
       {{"name", "travel-app"}}, true},
      {"neither id", Json::object(), nullptr, false},
      {"both null", {{"org_id", nullptr}, {"project_id", nullptr}}, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.http().clear_requests();
    answer_key_lookup(HttpReply::json(c.key_answer));
    // A new client per case, because a client keeps the ids from its first successful lookup.
    AsyncMemoryClient client = make();
    EXPECT_EQ(run_task(client.project.get()), c.project);
    EXPECT_EQ(key_lookups(), 1u);
    EXPECT_EQ(project_lookups(), c.fetches_project ? 1u : 0u);
  }
}

// Unlike ids that are both absent or both null, these answers are refused: a body that is not an
// object, one id without the other, an id that is not text, and empty ids.
TEST_F(ProjectLookupTest, AnUnusableKeyAnswerIsAValueErrorAndSendsNothingMore) {
  const Json answers[] = {
      Json::array({"org-1", "proj-1"}),
      "org-1/proj-1",
      {{"org_id", "org-1"}},
      {{"org_id", "org-1"}, {"project_id", nullptr}},
      {{"org_id", 7}, {"project_id", "proj-1"}},
      {{"org_id", ""}, {"project_id", ""}},
  };
  for (const Json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    platform.http().clear_requests();
    answer_key_lookup(HttpReply::json(answer));
    AsyncMemoryClient client = make();
    try {
      run_task(client.project.get());
      ADD_FAILURE() << "expected ValueError";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), KEY_LOOKUP_ANSWER_ERROR);
    }
    EXPECT_EQ(project_lookups(), 0u);
  }
}

// A failed lookup is not kept, so the next call asks again. That gives 1 failed + 1 kept = 2 key
// lookups, and 2 project requests because each successful call fetches the project afresh.
TEST_F(ProjectLookupTest, TheKeyIsLookedUpOnceAndOnlyAfterASuccess) {
  std::atomic<int> status{500};
  platform.intercept([&status](const HttpRequest& request) -> std::optional<HttpReply> {
    if (request.path == PlatformServer::KEY_LOOKUP && status != 200)
      return HttpReply::json({{"detail", "busy"}}, status);
    return std::nullopt;
  });
  AsyncMemoryClient client = make();
  EXPECT_THROW(run_task(client.project.get()), http::HTTPStatusError);

  status = 200;
  EXPECT_EQ(run_task(client.project.get()), (Json{{"name", "travel-app"}}));
  EXPECT_EQ(run_task(client.project.get()), (Json{{"name", "travel-app"}}));
  EXPECT_EQ(key_lookups(), 2u);  // the failed one and the one that was kept
  EXPECT_EQ(project_lookups(), 2u);
}

TEST_F(ProjectLookupTest, ConcurrentFirstCallersShareOneKeyLookup) {
  AsyncMemoryClient client = make();
  // A coroutine lambda's captures live in the closure, not in the coroutine's frame, so the
  // closure is named and outlives the run.
  auto lookups = [&client]() -> host::Task<std::vector<Json>> {
    std::vector<host::Task<Json>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(client.project.get());
    co_return co_await host::gather(std::move(calls));
  };
  const std::vector<Json> answers = run_task(lookups());
  EXPECT_EQ(answers, std::vector<Json>(4, Json{{"name", "travel-app"}}));
  // All four calls need the ids, yet they share one lookup; the project fetches are not shared, so
  // there are four.
  EXPECT_EQ(key_lookups(), 1u);
  EXPECT_EQ(project_lookups(), 4u);
}

TEST_F(ProjectLookupTest, AConfiguredProjectWinsOverTheKeyLookup) {
  AsyncMemoryClient client("platform-key",
                           {.host = platform.base_url(), .org_id = "org-1", .project_id = "proj-1"});
  EXPECT_EQ(run_task(client.project.get()), (Json{{"name", "travel-app"}}));
  EXPECT_EQ(key_lookups(), 0u);
}

// Two clients and an explicit ensure_setup() must leave the count at 1, even if an earlier test in
// the same process already triggered the setup.
TEST(Mem0Setup, RunsOnceOnFirstUse) {
  ScopedEnv env{{"MEM0_API_KEY", "k"}};
  AsyncMemoryClient first;
  AsyncMemoryClient second;
  ensure_setup();
  EXPECT_EQ(setup_config_runs(), 1);
}

// set_user_id returns the value it replaces, which lets the test put the original back, even when
// none was set.
TEST(Mem0Setup, UserIdCanBeSetAndPutBack) {
  const std::optional<std::string> original = set_user_id("someone");
  EXPECT_EQ(get_user_id(), "someone");
  EXPECT_EQ(set_user_id(original), "someone");
  EXPECT_EQ(get_user_id(), original);
}

TEST(Mem0Telemetry, EventsAreRecordedOnlyWhileACaptureIsAlive) {
  int client_object = 0;
  capture_client_event("client.init", &client_object, {{"sync_type", "async"}});
  std::vector<ClientEvent> seen;
  {
    ClientEventCapture capture;
    capture_client_event("client.update", &client_object, {{"memory_id", "m1"}});
    // Copied out before the capture ends. The client.init event was sent before the capture
    // existed, so it must be absent.
    seen = capture.events();
  }
  EXPECT_EQ(seen,
            (std::vector<ClientEvent>{{"client.update", &client_object, {{"memory_id", "m1"}}}}));
}

}  // namespace
}  // namespace mem0
