// The self-hosted client against the stand-in memory server, over loopback sockets.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "http/errors.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/memory_server.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/core/mem0_filter_builder.hpp"
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_client.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using test_support::MemoryServer;
using test_support::run_task;
using test_support::ScopedEnv;

Json messages(std::initializer_list<const char*> contents) {
  Json out = Json::array();
  for (const char* content : contents) out.push_back({{"role", "user"}, {"content", content}});
  return out;
}

// The memory texts of a {"results": [...]} answer, in order.
std::vector<std::string> texts(const Json& answer) {
  std::vector<std::string> out;
  for (const Json& row : answer.at("results")) out.push_back(row.at("memory").get<std::string>());
  return out;
}

class SelfHostedIntegration : public ::testing::Test {
 protected:
  SelfHostedIntegration() {
    // Two users of one agent; u2 also keeps a memory that mentions u1 in its metadata.
    run_task(client.add({{"messages", messages({"I like green tea", "My dog is called Rex"})},
                         {"user_id", "u1"},
                         {"agent_id", "a1"},
                         {"metadata", {{"source", "u1"}}}}));
    run_task(client.add({{"messages", messages({"I like black coffee and green tea"})},
                         {"user_id", "u2"},
                         {"agent_id", "a1"},
                         {"metadata", {{"source", "u2"}, {"user_id", "u1"}}}}));
  }

  // The filter tree the client template sends for one user's own scope.
  static Json user_tree(const std::string& user_id, std::optional<Json> metadata = std::nullopt) {
    return *Mem0FilterBuilder().build_search_filters(
        {.user_id = user_id, .scopes = std::set{MemoryScope::USER}, .metadata = metadata});
  }

  std::string id_of(const std::string& user_id, const std::string& text) {
    for (const Json& row : server.memories())
      if (row.value("user_id", "") == user_id && row.value("memory", "") == text)
        return row["id"].get<std::string>();
    ADD_FAILURE() << "no memory '" << text << "' of " << user_id;
    return {};
  }

  ScopedEnv env{{"MEM0_API_KEY", std::nullopt}, {"MEM0_DEFAULT_USER_ID", std::nullopt}};
  MemoryServer server{{.api_prefix = "/api", .api_key = "secret"}};
  AsyncSelfHostedMemoryClient client{
      {.api_key = "secret", .host = server.host(), .api_prefix = "api"}};
};

TEST_F(SelfHostedIntegration, AddStoresOneMemoryPerMessageUnderItsOwner) {
  const std::vector<Json> rows = server.memories();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["memory"], "I like green tea");
  EXPECT_EQ(rows[0]["user_id"], "u1");
  EXPECT_EQ(rows[0]["agent_id"], "a1");
  EXPECT_EQ(rows[0]["metadata"], (Json{{"source", "u1"}}));
  EXPECT_EQ(rows[2]["user_id"], "u2");

  const auto request = server.http().requests().at(0);
  EXPECT_EQ(request.target, "/api/memories");
  EXPECT_EQ(request.headers.get("Authorization"), "Token secret");
  EXPECT_EQ(request.json()["output_format"], "v1.1");
}

TEST_F(SelfHostedIntegration, SearchSeesOnlyTheOwnersMemories) {
  const Json tea = run_task(client.search({{"query", "green tea"}, {"filters", user_tree("u1")}}));
  EXPECT_EQ(texts(tea), std::vector<std::string>{"I like green tea"});
  EXPECT_EQ(tea["results"][0]["score"], 1.0);

  const Json coffee = run_task(client.search({{"query", "coffee"}, {"filters", user_tree("u1")}}));
  EXPECT_TRUE(coffee["results"].empty());

  const Json theirs = run_task(client.search({{"query", "coffee"}, {"user_id", "u2"}}));
  EXPECT_EQ(texts(theirs), std::vector<std::string>{"I like black coffee and green tea"});
}

TEST_F(SelfHostedIntegration, ACallersMetadataFilterNeverReadsAnotherUsersMemories) {
  // u1 filters its own memories by a metadata entry that names u2: the request stays u1's.
  const Json tree = user_tree("u1", Json{{"user_id", "u2"}});
  const Json found = run_task(client.search({{"query", "tea"}, {"filters", tree}}));
  EXPECT_TRUE(found["results"].empty());
  EXPECT_EQ(server.http().requests().back().json()["user_id"], "u1");

  // And u2's memory whose metadata names u1 is not u1's either.
  const Json listed = run_task(client.get_all({{"filters", user_tree("u1")}}));
  EXPECT_EQ(texts(listed), (std::vector<std::string>{"I like green tea", "My dog is called Rex"}));
}

// A caller's groups are groups of the tree, their keys metadata keys: a group naming other users
// neither sends the request as theirs nor splits it by them, and it selects as it says.
TEST_F(SelfHostedIntegration, ACallersGroupIsAppliedAndNeverNamesTheOwner) {
  const Json others = Json{{"OR", Json::array({Json{{"user_id", "u2"}}, Json{{"user_id", "u3"}}})}};
  const Json mine = Json{{"OR", Json::array({Json{{"source", "u2"}}, Json{{"source", "u1"}}})}};
  for (const Json& metadata : {others, mine}) {
    SCOPED_TRACE(metadata.dump());
    server.http().clear_requests();
    const Json found = run_task(client.search({{"query", "tea"}, {"filters", user_tree("u1", metadata)}}));
    const Json listed = run_task(client.get_all({{"filters", user_tree("u1", metadata)}}));
    for (const auto& request : server.http().requests()) {
      const std::optional<std::string> asked = request.method == "GET"
                                                   ? request.query_value("user_id")
                                                   : std::optional(request.json()["user_id"].get<std::string>());
      EXPECT_EQ(asked, "u1") << request.target;
    }
    if (metadata == others) {
      EXPECT_TRUE(found["results"].empty());
      EXPECT_TRUE(listed["results"].empty());
    } else {
      EXPECT_EQ(texts(found), std::vector<std::string>{"I like green tea"});
      EXPECT_EQ(texts(listed), (std::vector<std::string>{"I like green tea", "My dog is called Rex"}));
    }
  }
}

// The server applies the range it is sent by its own rules (this one compares the texts, so
// "2025-12-31T23:00:00-05:00" comes before "2026-01-01T04:00:00Z" though it is that instant):
// the rows it answers are checked here, and the answer is no wider than the filter.
TEST_F(SelfHostedIntegration, TheServersReadingOfAConditionNeverWidensTheAnswer) {
  server.seed({{"memory", "tea at dawn"}, {"metadata", {{"when", "2025-12-31T23:00:00-05:00"}}}, {"user_id", "u9"}});
  server.seed({{"memory", "tea at noon"}, {"metadata", {{"when", "2025-12-31T12:00:00Z"}}}, {"user_id", "u9"}});
  const Json tree = user_tree("u9", Json{{"when", {{"lt", "2026-01-01T04:00:00Z"}}}});
  const Json found = run_task(client.search({{"query", "tea"}, {"filters", tree}}));
  EXPECT_EQ(server.http().requests().back().json()["filters"],
            Json::parse(R"({"AND": [{"user_id": "u9"}, {"when": {"lt": "2026-01-01T04:00:00Z"}}]})"));
  EXPECT_EQ(texts(found), std::vector<std::string>{"tea at noon"});
}

TEST_F(SelfHostedIntegration, ABothScopesTreeReadsBothOfTheUsersBucketsAndNoOneElses) {
  // The assistant bucket of u1 holds the agent's id under "user_id" and u1's under "agent_id".
  run_task(client.add({{"messages", messages({"Recommended green tea to u1"})},
                       {"user_id", "a1"},
                       {"agent_id", "u1"}}));
  const Json tree =
      *Mem0FilterBuilder().build_search_filters({.user_id = "u1", .scopes = BOTH_SCOPES_SET});

  const Json found = run_task(client.search({{"query", "green tea"}, {"filters", tree}}));
  // Equal scores keep the order of the tree's alternatives: the assistant bucket first.
  EXPECT_EQ(texts(found),
            (std::vector<std::string>{"Recommended green tea to u1", "I like green tea"}));

  const Json listed = run_task(client.get_all({{"page", 1}, {"page_size", 10}, {"filters", tree}}));
  EXPECT_EQ(texts(listed), (std::vector<std::string>{"Recommended green tea to u1",
                                                     "I like green tea", "My dog is called Rex"}));
}

// The server ranks without the clauses applied here (a time window, which it cannot read): it
// is asked for more rows until top_k of them match, it has no more, or its cap is reached.
TEST_F(SelfHostedIntegration, ASearchWithAClauseAppliedHereAnswersTopKWhereThatManyMatch) {
  // Old memories of equal score rank first (the server keeps their stored order); `fresh` new
  // ones follow.
  const auto seed = [this](const std::string& user, int old_rows, int fresh) {
    for (int i = 0; i < old_rows + fresh; ++i) {
      server.seed({{"memory", "a green tea note"}, {"metadata", Json::object()}, {"user_id", user},
                   {"created_at", i < old_rows ? "2020-01-01T00:00:00Z" : "2025-06-01T00:00:00Z"}});
    }
  };
  seed("u8", 40, 5);
  seed("u9", static_cast<int>(AsyncSelfHostedMemoryClient::SEARCH_REACH), 2);
  const Json window{{"start_time", "2025-01-01"}};

  struct Case {
    const char* user;
    int top_k;
    std::size_t answered;
    bool past_reach;  // the server's cap reached with fewer matches than top_k
  };
  for (const Case& c : {Case{"u8", 3, 3, false}, Case{"u8", 5, 5, false}, Case{"u8", 10, 5, false},
                        Case{"u9", 2, 0, true}}) {
    SCOPED_TRACE(std::string(c.user) + " top_k " + std::to_string(c.top_k));
    test_support::LogCapture logs;
    server.http().clear_requests();
    const Json found = run_task(
        client.search({{"query", "green tea"}, {"top_k", c.top_k}, {"filters", user_tree(c.user, window)}}));
    ASSERT_EQ(found["results"].size(), c.answered);
    for (const Json& row : found["results"]) EXPECT_EQ(row["created_at"], "2025-06-01T00:00:00Z");
    // Never more than the server's cap is asked for.
    for (const auto& request : server.http().requests())
      EXPECT_LE(request.json()["top_k"].get<long long>(), AsyncSelfHostedMemoryClient::SEARCH_REACH);
    const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
    if (!c.past_reach) {
      EXPECT_EQ(warnings, std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(server.http().requests().back().json()["top_k"], AsyncSelfHostedMemoryClient::SEARCH_REACH);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("memory_search_incomplete top_k=2 matched=0 reach=1000 cause=")) << warnings[0];
  }
}

TEST_F(SelfHostedIntegration, ListPagesThroughOneOwner) {
  const Json first = run_task(client.get_all({{"page", 1}, {"page_size", 1}, {"user_id", "u1"}}));
  const Json second = run_task(client.get_all({{"page", 2}, {"page_size", 1}, {"user_id", "u1"}}));
  const Json third = run_task(client.get_all({{"page", 3}, {"page_size", 1}, {"user_id", "u1"}}));
  EXPECT_EQ(texts(first), std::vector<std::string>{"I like green tea"});
  EXPECT_EQ(texts(second), std::vector<std::string>{"My dog is called Rex"});
  EXPECT_TRUE(third["results"].empty());

  const Json other = run_task(client.get_all({{"user_id", "u2"}}));
  EXPECT_EQ(texts(other), std::vector<std::string>{"I like black coffee and green tea"});
}

TEST_F(SelfHostedIntegration, UpdateChangesTextAndMetadataAndGetReadsThemBack) {
  const std::string id = id_of("u1", "My dog is called Rex");
  const Json updated = run_task(client.update(
      {{"memory_id", id}, {"text", "My dog is called Max"}, {"metadata", {{"k", "v"}}}}));
  EXPECT_EQ(updated["memory"], "My dog is called Max");

  const Json row = run_task(client.get(id));
  EXPECT_EQ(row["memory"], "My dog is called Max");
  EXPECT_EQ(row["metadata"], (Json{{"k", "v"}}));
  EXPECT_EQ(row["user_id"], "u1");
}

TEST_F(SelfHostedIntegration, DeleteByIdRemovesExactlyThatMemory) {
  const std::string id = id_of("u1", "I like green tea");
  EXPECT_EQ(run_task(client.delete_(id)), (Json{{"message", "Memory deleted successfully"}}));
  EXPECT_EQ(server.memories().size(), 2u);
  try {
    run_task(client.get(id));
    FAIL() << "expected HTTPStatusError";
  } catch (const http::HTTPStatusError& e) {
    EXPECT_EQ(e.status_code(), 404);
  }
}

TEST_F(SelfHostedIntegration, DeleteByOwnerLeavesOtherUsersAlone) {
  const Json answer = run_task(client.delete_(std::nullopt, {{"user_id", "u2"}}));
  EXPECT_EQ(answer["deleted"], 1);
  const std::vector<Json> rows = server.memories();
  ASSERT_EQ(rows.size(), 2u);
  for (const Json& row : rows) EXPECT_EQ(row["user_id"], "u1");

  const Json gone = run_task(client.get_all({{"user_id", "u2"}}));
  EXPECT_TRUE(gone["results"].empty());
}

// An id the server no longer holds (404 "Memory not found") is gone as asked and counts as
// deleted; any other refusal is reported.
TEST_F(SelfHostedIntegration, BatchDeleteCountsAnIdAlreadyGoneAndReportsTheIdsTheServerRefused) {
  const std::string tea = id_of("u1", "I like green tea");
  const std::string dog = id_of("u1", "My dog is called Rex");
  server.intercept([](const test_support::HttpRequest& request) -> std::optional<test_support::HttpReply> {
    if (request.method == "DELETE" && request.path.ends_with("/memories/locked"))
      return test_support::HttpReply::json({{"detail", "Memory is locked"}}, 500);
    return std::nullopt;
  });
  const Json summary = run_task(client.batch_delete(
      {{{"memory_id", tea}}, {{"memory_id", "no-such-id"}}, {{"memory_id", "locked"}}, {{"memory_id", dog}}}));
  EXPECT_EQ(summary["deleted"], 3);
  EXPECT_EQ(summary["ids"], (Json{tea, "no-such-id", "locked", dog}));
  EXPECT_EQ(summary["failed_ids"], (Json{"locked"}));
  ASSERT_EQ(summary["errors"].size(), 1u);
  EXPECT_EQ(summary["errors"][0]["id"], "locked");
  ASSERT_EQ(server.memories().size(), 1u);
  EXPECT_EQ(server.memories()[0]["user_id"], "u2");
}

TEST_F(SelfHostedIntegration, AWrongKeyIsAStatusError) {
  AsyncSelfHostedMemoryClient stranger(
      {.api_key = "wrong", .host = server.host(), .api_prefix = "/api"});
  try {
    run_task(stranger.get_all({{"user_id", "u1"}}));
    FAIL() << "expected HTTPStatusError";
  } catch (const http::HTTPStatusError& e) {
    EXPECT_EQ(e.status_code(), 401);
  }
}

}  // namespace
}  // namespace vesk_memory::clients
