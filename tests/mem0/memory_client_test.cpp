#include "mem0/memory_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "http/errors.hpp"
#include "mem0/setup.hpp"
#include "mem0/telemetry.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/run_task.hpp"

namespace mem0 {
namespace {

using host::Json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::run_task;
using test_support::ScopedEnv;

class HostedClientTest : public testing::Test {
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
         return c.add({{"messages", Json::array()},
                       {"version", "v2"},
                       {"metadata", nullptr},
                       {"user_id", "u1"}});
       },
       "POST", "/v1/memories/?org_id=o&project_id=p",
       Json{{"messages", Json::array()}, {"version", "v2"}, {"user_id", "u1"}}},
      {"search",
       [&](AsyncMemoryClient& c) {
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

TEST_F(HostedClientTest, RefusalsSendNothing) {
  AsyncMemoryClient client = make();
  try {
    run_task(client.delete_all({{"user_id", ""}, {"agent_id", nullptr}}));
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), DELETE_ALL_IDENTIFIER_ERROR);
  }
  EXPECT_THROW(run_task(client.update({{"memory_id", ""}, {"text", "t"}})), host::ValueError);
  // Without an organisation and project there is no project to look up.
  EXPECT_EQ(run_task(client.project.get()), Json(nullptr));
  EXPECT_EQ(server.request_count(), 0u);
}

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

TEST(Mem0Setup, RunsOnceOnFirstUse) {
  ScopedEnv env{{"MEM0_API_KEY", "k"}};
  AsyncMemoryClient first;
  AsyncMemoryClient second;
  ensure_setup();
  EXPECT_EQ(setup_config_runs(), 1);
}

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
    seen = capture.events();
  }
  EXPECT_EQ(seen,
            (std::vector<ClientEvent>{{"client.update", &client_object, {{"memory_id", "m1"}}}}));
}

}  // namespace
}  // namespace mem0
