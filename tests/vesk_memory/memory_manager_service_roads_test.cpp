// MemoryManager over the two memory services as their published interfaces describe them: the
// self-hosted server ("Server API", support/memory_server.hpp) and the hosted platform
// ("Platform API", support/platform_server.hpp and support/owner_roads.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "http/client.hpp"
#include "http/response.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/memory_server.hpp"
#include "support/owner_roads.hpp"
#include "support/platform_host.hpp"
#include "support/platform_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_service_roads_test {
namespace {

using host::Json;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";

std::set<std::string> contents(const std::vector<Chunk>& rows) {
  std::set<std::string> out;
  for (const Chunk& row : rows) out.insert(row.content.value_or(""));
  return out;
}

clients::AddArgs add_args(std::string text, Json metadata = Json::object()) {
  return {.user_id = USER,
          .agent_id = AGENT,
          .messages = std::vector<Message>{Message::user(std::move(text))},
          .metadata = std::move(metadata),
          .infer = false};
}

// Rows of `user` with `agent`, as the template's user-scope add writes them.
void seed_owner(test_support::MemoryServer& server, const std::string& user, int count) {
  for (int i = 0; i < count; ++i)
    server.seed({{"memory", "note " + std::to_string(i)},
                 {"user_id", user},
                 {"metadata", {{"source", user}, {"target", AGENT}, {"role", "user"}}}});
}

std::size_t rows_of(const test_support::MemoryServer& server, const std::string& user) {
  const std::vector<Json> rows = server.memories();
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [&](const Json& row) { return row.value("user_id", "") == user; }));
}

// ---- Self-hosted server ------------------------------------------------------------------------

class SelfHostedRoadTest : public ::testing::TestWithParam<bool> {
 protected:
  MemoryManager::Options options() { return {.api_key = "server-key", .host = server.host()}; }

  test_support::LoopbackManagerEnv env;
  // The published server, and (the parameter) one that reads what our client sent before.
  test_support::MemoryServer server{{.api_key = "server-key", .legacy = GetParam()}};
};

TEST_P(SelfHostedRoadTest, EveryOperationWorksThroughTheManager) {
  MemoryManager manager(options());
  run_task([&]() -> host::Task<void> {
    const auto tea = co_await manager.add(add_args("Alice drinks green tea", {{"topic", "drinks"}}));
    const auto hike = co_await manager.add(add_args("Alice hikes on sundays", {{"topic", "sport"}}));
    const auto cake = co_await manager.add(add_args("Alice bakes a lemon cake", {{"topic", "food"}}));
    EXPECT_EQ(tea.size(), 1u);
    EXPECT_EQ(hike.size(), 1u);
    EXPECT_EQ(cake.size(), 1u);

    // Server API: a metadata key is read at the field level; {"metadata": ...} would be a 400.
    const auto drinks = co_await manager.search(
        {.query = "Alice tea", .user_id = USER, .agent_id = AGENT, .metadata = Json{{"topic", "drinks"}}});
    EXPECT_EQ(contents(drinks), (std::set<std::string>{"Alice drinks green tea"}));

    const auto listed = co_await manager.list_memories({.user_id = USER, .agent_id = AGENT});
    EXPECT_EQ(listed.size(), 3u);

    // Server API: PUT answers {"message": "Memory updated successfully!"}; the row comes back.
    const std::optional<Chunk> updated = co_await manager.update(
        {.memory_id = tea[0].id, .new_content = "Alice drinks oolong tea", .user_id = USER, .agent_id = AGENT});
    EXPECT_TRUE(updated.has_value());
    if (updated) {
      EXPECT_EQ(updated->id, tea[0].id);
      EXPECT_EQ(updated->content, "Alice drinks oolong tea");
    }

    const auto by_id = co_await manager.delete_({.memory_ids = std::vector{hike[0].id}, .user_id = USER, .agent_id = AGENT});
    EXPECT_EQ(by_id.size(), 1u);
    const auto by_query = co_await manager.delete_by_user_query({.query = "lemon cake", .user_id = USER, .agent_id = AGENT});
    EXPECT_EQ(by_query.size(), 1u);
    EXPECT_EQ(server.memories().size(), 1u);

    const auto by_owner = co_await manager.delete_({.user_id = USER, .agent_id = AGENT});
    EXPECT_EQ(by_owner.size(), 1u);
    EXPECT_TRUE(server.memories().empty());
  }());
}

TEST_P(SelfHostedRoadTest, AnOwnerOfTwentyFiveIsListedWhole) {
  // Server API: without top_k a listing answers 20 rows, and page/page_size are not read.
  seed_owner(server, USER, 25);
  MemoryManager manager(options());
  const auto listed = run_task(manager.list_memories({.user_id = USER, .agent_id = AGENT, .page_size = 100}));
  EXPECT_EQ(listed.size(), 25u);
  const auto second = run_task(manager.list_memories({.user_id = USER, .agent_id = AGENT, .page = 2, .page_size = 10}));
  EXPECT_EQ(second.size(), 10u);
}

TEST_P(SelfHostedRoadTest, AnOwnerOfFifteenHundredIsDeletedWhole) {
  // Server API: one listing answers at most 1,000 memories (top_k) and has no offset.
  seed_owner(server, USER, 1500);
  seed_owner(server, "bob", 3);
  MemoryManager manager(options());
  const auto deleted = run_task(manager.delete_({.user_id = USER, .agent_id = AGENT, .scopes = std::set{MemoryScope::USER}}));
  EXPECT_EQ(deleted.size(), 1500u);
  EXPECT_EQ(rows_of(server, USER), 0u);
  EXPECT_EQ(rows_of(server, "bob"), 3u);
}

// A delete of an owner past the server's reach that fails after its first round: it answers
// exactly the memories gone from the server, with a warning naming the step that failed.
TEST(SelfHostedRoadPastReach, ADeleteStoppedAfterItsFirstRoundAnswersWhatItDeleted) {
  struct Case {
    const char* name;
    // Sets the failure up on the server.
    std::function<void(test_support::MemoryServer&)> fail;
    std::size_t answered;
    std::size_t left;
    const char* warning;
  };
  const Case cases[] = {
      {"TheListingAfterTheFirstRoundFails",
       [](test_support::MemoryServer& server) {
         auto deleting = std::make_shared<std::atomic<bool>>(false);
         server.intercept([deleting](const test_support::HttpRequest& request) -> std::optional<test_support::HttpReply> {
           if (request.method == "DELETE") deleting->store(true);
           if (request.method != "GET" || request.path != "/memories" || !deleting->load()) return std::nullopt;
           return test_support::HttpReply::json({{"detail", "Injected failure"}}, 503);
         });
       },
       1000, 500, "memory_write_stands change=DELETE failed_step=listing error_type="},
      {"TheServerKeepsAMemoryItConfirmedDeleted",
       [](test_support::MemoryServer& server) {
         auto kept = std::make_shared<std::atomic<bool>>(false);
         server.intercept([kept](const test_support::HttpRequest& request) -> std::optional<test_support::HttpReply> {
           if (request.method != "DELETE" || request.path == "/memories" || kept->exchange(true)) return std::nullopt;
           return test_support::HttpReply::json({{"message", "Memory deleted successfully!"}});
         });
       },
       999, 501, "memory_write_stands change=DELETE failed_step=listing error_type=RuntimeError memory_count=999 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LoopbackManagerEnv env;
    test_support::MemoryServer server{{.api_key = "server-key"}};
    seed_owner(server, USER, 1500);
    std::set<std::string> before;
    for (const Json& row : server.memories()) before.insert(row.at("id").get<std::string>());
    c.fail(server);
    MemoryManager manager({.api_key = "server-key", .host = server.host()});
    test_support::LogCapture logs;
    const auto deleted =
        run_task(manager.delete_({.user_id = USER, .agent_id = AGENT, .scopes = std::set{MemoryScope::USER}}));
    std::set<std::string> gone = before;
    for (const Json& row : server.memories()) gone.erase(row.at("id").get<std::string>());
    std::set<std::string> answered;
    for (const Chunk& row : deleted) answered.insert(row.id);
    EXPECT_EQ(answered, gone);
    EXPECT_EQ(deleted.size(), c.answered);
    EXPECT_EQ(rows_of(server, USER), c.left);
    const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& line) { return line.starts_with(c.warning); }),
              1)
        << ::testing::PrintToString(warnings);
  }
}

// The warnings of the self-hosted client that say a listing holds an owner only in part.
std::vector<std::string> incomplete_listing_warnings(const test_support::LogCapture& logs) {
  std::vector<std::string> out;
  for (const test_support::LogRecord& line : logs.lines())
    if (line.level == vesk_core::LogLevel::warning && line.text.starts_with("memory_listing_incomplete "))
      out.push_back(line.text);
  return out;
}

TEST_P(SelfHostedRoadTest, AListingPastTheServersReachSaysSo) {
  const bool older_server = GetParam();
  seed_owner(server, USER, 1500);
  MemoryManager manager(options());
  test_support::LogCapture logs;
  const auto last_reached = run_task(manager.list_memories({.user_id = USER, .agent_id = AGENT, .page = 10, .page_size = 100}));
  EXPECT_EQ(last_reached.size(), 100u);
  EXPECT_TRUE(incomplete_listing_warnings(logs).empty());

  const auto past = run_task(manager.list_memories({.user_id = USER, .agent_id = AGENT, .page = 11, .page_size = 100}));
  const auto straddling = run_task(manager.list_memories({.user_id = USER, .agent_id = AGENT, .page = 4, .page_size = 300}));
  // A memory past the reach is still updated: it is read by its id, not found by a listing.
  const std::string beyond = server.memories().back().at("id").get<std::string>();
  const std::optional<Chunk> updated = run_task(
      manager.update({.memory_id = beyond, .new_content = "moved", .user_id = USER, .agent_id = AGENT}));
  const std::string warning =
      "memory_listing_incomplete rows=1000 reach=1000 cause=the memory server lists at most 1000 memories of an "
      "owner and has no offset; those past them are not in this listing";
  if (older_server) {
    // Server API before: page and page_size were read, so every page is there.
    EXPECT_EQ(past.size(), 100u);
    EXPECT_EQ(straddling.size(), 300u);
    EXPECT_TRUE(updated.has_value());
    EXPECT_TRUE(incomplete_listing_warnings(logs).empty());
  } else {
    // Server API: one listing answers at most 1,000 memories and has no offset. A page wholly
    // past them is empty, one across them short, and each says so at warning level.
    EXPECT_TRUE(past.empty());
    EXPECT_EQ(straddling.size(), 100u);
    EXPECT_TRUE(updated.has_value());
    EXPECT_EQ(incomplete_listing_warnings(logs), std::vector<std::string>(2, warning));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SelfHostedRoadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Legacy" : "Published"; });

// One request to the stand-in as it comes off the wire.
http::Response send(const test_support::MemoryServer& server, std::string method, std::string path,
                    http::Headers headers, std::optional<Json> body = std::nullopt,
                    Json params = Json::object()) {
  http::AsyncClient client({.base_url = server.host()});
  return run_task(client.request(std::move(method), std::move(path),
                                 {.params = std::move(params), .json = std::move(body), .headers = std::move(headers)}));
}

TEST(SelfHostedServerStandIn, RefusesWhatTheServerRefuses) {
  test_support::MemoryServer server{{.api_key = "k"}};
  // Server API: a Token header is not read; X-API-Key and a Bearer token are.
  EXPECT_EQ(send(server, "GET", "memories", {{"Authorization", "Token k"}}, std::nullopt, {{"user_id", "u"}}).status_code, 401);
  EXPECT_EQ(send(server, "GET", "memories", {{"X-API-Key", "k"}}, std::nullopt, {{"user_id", "u"}}).status_code, 200);
  EXPECT_EQ(send(server, "GET", "memories", {{"Authorization", "Bearer k"}}, std::nullopt, {{"user_id", "u"}}).status_code, 200);
  // Server API: a {"metadata": {...}} clause is read as an operator mapping.
  const http::Response refused =
      send(server, "POST", "search", {{"X-API-Key", "k"}},
           Json{{"query", "q"}, {"user_id", "u"}, {"filters", {{"AND", {{{"metadata", {{"source", "u"}}}}}}}}});
  EXPECT_EQ(refused.status_code, 400);
  EXPECT_EQ(refused.json().value("detail", ""), "Unsupported metadata filter operator: source");
  // Server API: top_k is 0 to 1,000.
  EXPECT_EQ(send(server, "GET", "memories", {{"X-API-Key", "k"}}, std::nullopt, {{"user_id", "u"}, {"top_k", 1001}}).status_code, 400);
}

// ---- Hosted platform ---------------------------------------------------------------------------

TEST(HostedRoadTest, EveryOperationWorksThroughTheManager) {
  test_support::LoopbackManagerEnv env;
  test_support::OwnerRoad road(test_support::OwnerRoadKind::http_hosted_platform);
  MemoryManager manager(road.options());
  run_task([&]() -> host::Task<void> {
    const auto tea = co_await manager.add(add_args("Alice drinks green tea", {{"topic", "drinks"}}));
    const auto hike = co_await manager.add(add_args("Alice hikes on sundays", {{"topic", "sport"}}));
    EXPECT_EQ(tea.size(), 1u);
    EXPECT_EQ(hike.size(), 1u);

    const auto drinks = co_await manager.search(
        {.query = "Alice tea", .user_id = USER, .agent_id = AGENT, .metadata = Json{{"topic", "drinks"}}});
    EXPECT_TRUE(contents(drinks).contains("Alice drinks green tea"));
    EXPECT_EQ((co_await manager.list_memories({.user_id = USER, .agent_id = AGENT})).size(), 2u);

    const std::optional<Chunk> updated = co_await manager.update(
        {.memory_id = tea[0].id, .new_content = "Alice drinks oolong tea", .user_id = USER, .agent_id = AGENT});
    EXPECT_TRUE(updated && updated->content == "Alice drinks oolong tea");

    EXPECT_EQ((co_await manager.delete_({.memory_ids = std::vector{hike[0].id}, .user_id = USER, .agent_id = AGENT})).size(), 1u);
    EXPECT_EQ((co_await manager.delete_by_user_query({.query = "oolong", .user_id = USER, .agent_id = AGENT})).size(), 1u);
    EXPECT_TRUE(road.platform.rows().empty());

    // The stand-in's search answers every row, so the delete by owner comes after the one by
    // query, over a memory of its own.
    EXPECT_EQ((co_await manager.add(add_args("Alice bakes a lemon cake"))).size(), 1u);
    EXPECT_EQ((co_await manager.delete_({.user_id = USER, .agent_id = AGENT})).size(), 1u);
    EXPECT_TRUE(road.platform.rows().empty());
  }());
  // Platform API: the key is checked at /v1/ping/, then the project is read.
  EXPECT_EQ(road.platform.request_count("/v1/ping/"), 1u);
  EXPECT_EQ(road.platform.request_count(test_support::PlatformServer::PROJECTS), 1u);
}

// Rows of USER with AGENT, as the template's user-scope add writes them on the platform.
std::vector<Json> platform_rows(int count) {
  std::vector<Json> rows;
  for (int i = 0; i < count; ++i)
    rows.push_back({{"id", "m" + std::to_string(i)},
                    {"memory", "note " + std::to_string(i)},
                    {"user_id", USER},
                    {"metadata", {{"source", USER}, {"target", AGENT}, {"role", "user"}}}});
  return rows;
}

TEST(HostedRoadTest, AnOwnerOfTwentyFiveIsListedWhole) {
  test_support::LoopbackManagerEnv env;
  test_support::OwnerRoad road(test_support::OwnerRoadKind::http_hosted_platform);
  road.platform.store_rows(platform_rows(25));
  MemoryManager manager(road.options());
  EXPECT_EQ(run_task(manager.list_memories({.user_id = USER, .agent_id = AGENT, .page_size = 100})).size(), 25u);
  EXPECT_EQ(run_task(manager.list_memories({.user_id = USER, .agent_id = AGENT, .page = 3, .page_size = 10})).size(), 5u);
}

TEST(HostedRoadTest, AnOwnerOfFifteenHundredIsDeletedWhole) {
  test_support::LoopbackManagerEnv env;
  test_support::OwnerRoad road(test_support::OwnerRoadKind::http_hosted_platform);
  road.platform.store_rows(platform_rows(1500));
  MemoryManager manager(road.options());
  const auto deleted = run_task(manager.delete_({.user_id = USER, .agent_id = AGENT}));
  EXPECT_EQ(deleted.size(), 1500u);
  EXPECT_TRUE(road.platform.rows().empty());
}

class HostedStartTest : public ::testing::TestWithParam<bool> {};

TEST_P(HostedStartTest, TheKeyCheckAndProjectLookupSucceed) {
  test_support::LoopbackManagerEnv env;
  // Platform API: /v1/ping/ names org_id and project_id; the makers' client reads orgId and
  // projectId.
  test_support::PlatformServer platform{{.api_key = "platform-key", .camel_case_ids = GetParam()}};
  test_support::ScopedPlatformHost aimed(platform.base_url());
  MemoryManager manager({.api_key = "platform-key"});
  run_task(manager.list_memories({.user_id = USER, .agent_id = AGENT}));
  EXPECT_EQ(platform.request_count("/v1/ping/"), 1u);
  EXPECT_EQ(platform.request_count("/api/v1/orgs/organizations/org-1/projects/proj-1/"), 1u);
}

INSTANTIATE_TEST_SUITE_P(IdSpellings, HostedStartTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CamelCase" : "SnakeCase"; });

TEST(HostedRoadTest, AnAddQueuedPerItemGivesNoRowWithoutAnId) {
  test_support::LoopbackManagerEnv env;
  // Platform API: a queued add answers {"results": [{"message", "status": "PENDING", "event_id"}]}.
  test_support::PlatformServer platform{{.api_key = "platform-key", .queue_adds = true}};
  test_support::ScopedPlatformHost aimed(platform.base_url());
  MemoryManager manager({.api_key = "platform-key"});
  const auto rows = run_task(manager.add(add_args("Alice drinks green tea")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].id.empty());
  EXPECT_EQ(rows[0].metadata.value("status", ""), "PENDING");
}

}  // namespace
}  // namespace memory_manager_service_roads_test
}  // namespace vesk_memory
