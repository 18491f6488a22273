// A host's view of each road to a memory store, through MemoryManager and nothing else:
//   - no configuration: the HTTP client against the stand-in self-hosted memory server;
//   - a configuration object: the in-process engine with its "memory" vector store;
//   - a configuration object: the in-process engine with the Elasticsearch store, against the
//     stand-in Elasticsearch server.
//   - the two engine roads again on the older engine ("1.x"), from the same builder
//     configuration: its searches read the client's nested filters through the switch the
//     configuration carries;
//   - both Elasticsearch roads against the cluster VESK_TEST_ELASTICSEARCH_URL names
//     ("LiveElasticsearch", skipped without it).
// One scenario runs on each: two users share one agent, neither ever sees the other's
// memories, importance puts a memory first, and update and delete act on the owner's rows only.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "mem0/surface.hpp"
#include "support/elasticsearch_target.hpp"
#include "support/engine_roads.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_roads_test {
namespace {

using host::Json;
using test_support::ElasticsearchRoad;
using test_support::run_task;
using test_support::sorted_contents;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* AGENT = "concierge";

using RoadServers = test_support::EngineRoadServers;

struct Road {
  const char* name;
  std::function<MemoryManager::Options(RoadServers&)> options;
  // The installed engine while the road runs.
  const mem0::EngineSurface* engine = &mem0::engine_surface_2x();
  ElasticsearchRoad elasticsearch = ElasticsearchRoad::stand_in;
};

MemoryManager::Options http_self_hosted(RoadServers& servers) {
  return MemoryManager::Options{.api_key = "server-key", .host = servers.memory.host()};
}

MemoryManager::Options engine_memory_store(RoadServers& servers) {
  return test_support::engine_road_options(servers, "memory");
}

MemoryManager::Options engine_elasticsearch(RoadServers& servers) {
  return test_support::engine_road_options(servers, "elasticsearch");
}

const Road ROADS[] = {
    {"HttpSelfHosted", http_self_hosted},
    {"EngineMemoryStore", engine_memory_store},
    {"EngineElasticsearch", engine_elasticsearch},
    {"OlderEngineMemoryStore", engine_memory_store, &mem0::engine_surface_1x()},
    {"OlderEngineElasticsearch", engine_elasticsearch, &mem0::engine_surface_1x()},
    {"EngineElasticsearch_LiveElasticsearch", engine_elasticsearch, &mem0::engine_surface_2x(), ElasticsearchRoad::live},
    {"OlderEngineElasticsearch_LiveElasticsearch", engine_elasticsearch, &mem0::engine_surface_1x(),
     ElasticsearchRoad::live},
};

class MemoryManagerRoadsTest : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (const auto why = servers.elasticsearch_target.unavailable()) GTEST_SKIP() << *why;
  }

  mem0::ScopedInstalledEngine installed{GetParam().engine};
  test_support::LoopbackManagerEnv env;
  RoadServers servers{GetParam().elasticsearch};
};

host::Task<std::vector<Chunk>> add(MemoryManager& manager, std::string user, std::string text) {
  co_return co_await manager.add({.user_id = std::move(user),
                                  .agent_id = AGENT,
                                  .messages = std::vector<Message>{Message::user(std::move(text))},
                                  .metadata = Json{{"topic", "drinks"}},
                                  .infer = false});
}

host::Task<std::vector<Chunk>> search(MemoryManager& manager, std::string user, std::string query,
                                      bool include_important = false) {
  co_return co_await manager.search({.query = std::move(query),
                                     .user_id = std::move(user),
                                     .agent_id = AGENT,
                                     .threshold = 0.0,
                                     .top_k = 1,
                                     .include_important = include_important});
}

host::Task<std::vector<Chunk>> list(MemoryManager& manager, std::string user) {
  co_return co_await manager.list_memories({.user_id = std::move(user), .agent_id = AGENT});
}

host::Task<void> scenario(MemoryManager& manager) {
  const auto alice_tea = co_await add(manager, "alice", "Alice drinks green tea");
  const auto alice_coffee = co_await add(manager, "alice", "Alice avoids coffee");
  const auto bob_tea = co_await add(manager, "bob", "Bob drinks black tea");
  EXPECT_EQ(sorted_contents(alice_tea), std::vector<std::string>{"Alice drinks green tea"});
  EXPECT_EQ(sorted_contents(bob_tea), std::vector<std::string>{"Bob drinks black tea"});
  if (alice_tea.size() != 1 || alice_coffee.size() != 1 || bob_tea.size() != 1) co_return;

  // The caller's metadata is kept; no search has returned a row yet, so none has a retrieval
  // time (a caller's own "retrieved_at" is left out: memory_manager_reserved_keys_test.cpp).
  for (const Chunk& row : co_await list(manager, "alice")) {
    EXPECT_FALSE(row.metadata.contains("retrieved_at")) << row.metadata.dump();
    EXPECT_EQ(row.metadata.value("topic", ""), "drinks") << row.metadata.dump();
  }

  // The same words find only the asking user's memory.
  EXPECT_EQ(sorted_contents(co_await search(manager, "alice", "drinks tea")),
            std::vector<std::string>{"Alice drinks green tea"});
  EXPECT_EQ(sorted_contents(co_await search(manager, "bob", "drinks tea")),
            std::vector<std::string>{"Bob drinks black tea"});
  EXPECT_EQ(sorted_contents(co_await list(manager, "alice")),
            (std::vector<std::string>{"Alice avoids coffee", "Alice drinks green tea"}));
  EXPECT_EQ(sorted_contents(co_await list(manager, "bob")), std::vector<std::string>{"Bob drinks black tea"});

  // An important memory comes first, even when the query matches another one better.
  const std::optional<Chunk> marked = co_await manager.update(
      {.memory_id = alice_coffee[0].id, .user_id = "alice", .agent_id = AGENT, .is_important = true});
  EXPECT_TRUE(marked.has_value());
  const auto with_important = co_await search(manager, "alice", "drinks tea", true);
  EXPECT_FALSE(with_important.empty());
  if (!with_important.empty()) EXPECT_EQ(with_important[0].content, "Alice avoids coffee");
  // Alice's important memory never reaches Bob, whatever he asks.
  for (const std::string& text : sorted_contents(co_await search(manager, "bob", "Alice avoids coffee", true))) {
    EXPECT_EQ(text.rfind("Bob", 0), 0u) << text;
  }

  // Bob cannot update Alice's memory through his own identity.
  const std::optional<Chunk> hijack = co_await manager.update(
      {.memory_id = alice_tea[0].id, .new_content = "Bob was here", .user_id = "bob", .agent_id = AGENT});
  EXPECT_FALSE(hijack.has_value());
  const std::optional<Chunk> updated = co_await manager.update(
      {.memory_id = alice_tea[0].id, .new_content = "Alice drinks jasmine tea", .user_id = "alice",
       .agent_id = AGENT});
  EXPECT_TRUE(updated.has_value());
  if (!updated) co_return;
  EXPECT_EQ(updated->id, alice_tea[0].id);
  EXPECT_EQ(sorted_contents(co_await list(manager, "alice")),
            (std::vector<std::string>{"Alice avoids coffee", "Alice drinks jasmine tea"}));

  // Bob cannot delete Alice's memory either; delete by id, then everything of one owner: the
  // other user keeps his memory.
  EXPECT_EQ(sorted_contents(co_await manager.delete_({.memory_ids = std::vector<std::string>{alice_coffee[0].id},
                                               .user_id = "bob",
                                               .agent_id = AGENT})),
            std::vector<std::string>{});
  const auto deleted_one = co_await manager.delete_(
      {.memory_ids = std::vector<std::string>{alice_coffee[0].id}, .user_id = "alice", .agent_id = AGENT});
  EXPECT_EQ(sorted_contents(deleted_one), std::vector<std::string>{"Alice avoids coffee"});
  const auto deleted_alice = co_await manager.delete_({.user_id = "alice", .agent_id = AGENT});
  EXPECT_EQ(sorted_contents(deleted_alice), std::vector<std::string>{"Alice drinks jasmine tea"});
  EXPECT_TRUE((co_await list(manager, "alice")).empty());
  EXPECT_EQ(sorted_contents(co_await list(manager, "bob")), std::vector<std::string>{"Bob drinks black tea"});

  co_await manager.aclose();
}

// The assistant's side of each conversation: what the agent said to one user is listed and
// found back in the assistant scope for that user, never for another user of the agent, and
// never in the user's own scope.
host::Task<void> assistant_scenario(MemoryManager& manager) {
  const std::set<MemoryScope> assistant{MemoryScope::ASSISTANT};
  const auto remember = [&](std::string user, std::string said) {
    return manager.add({.user_id = std::move(user),
                        .agent_id = AGENT,
                        .messages = std::vector<Message>{Message::assistant(std::move(said))},
                        .scopes = assistant,
                        .infer = false});
  };
  const auto listed = [&](std::string user, std::set<MemoryScope> scopes) -> host::Task<std::vector<std::string>> {
    co_return sorted_contents(
        co_await manager.list_memories({.user_id = std::move(user), .agent_id = AGENT, .scopes = std::move(scopes)}));
  };
  const auto found = [&](std::string user, std::string query) -> host::Task<std::vector<std::string>> {
    co_return sorted_contents(co_await manager.search({.query = std::move(query),
                                                .user_id = std::move(user),
                                                .agent_id = AGENT,
                                                .scopes = assistant,
                                                .threshold = 0.0,
                                                .top_k = 5}));
  };

  EXPECT_EQ(sorted_contents(co_await remember("alice", "I will remind Alice to drink tea")),
            std::vector<std::string>{"I will remind Alice to drink tea"});
  EXPECT_EQ(sorted_contents(co_await remember("bob", "I will remind Bob to drink coffee")),
            std::vector<std::string>{"I will remind Bob to drink coffee"});

  EXPECT_EQ(co_await listed("alice", assistant), std::vector<std::string>{"I will remind Alice to drink tea"});
  EXPECT_EQ(co_await listed("bob", assistant), std::vector<std::string>{"I will remind Bob to drink coffee"});
  EXPECT_EQ(co_await listed("alice", {MemoryScope::USER, MemoryScope::ASSISTANT}),
            std::vector<std::string>{"I will remind Alice to drink tea"});
  EXPECT_TRUE((co_await listed("alice", {MemoryScope::USER})).empty());
  EXPECT_EQ(co_await found("alice", "remind to drink"), std::vector<std::string>{"I will remind Alice to drink tea"});
  EXPECT_EQ(co_await found("bob", "remind Alice to drink tea"),
            std::vector<std::string>{"I will remind Bob to drink coffee"});

  co_await manager.aclose();
}

TEST_P(MemoryManagerRoadsTest, AssistantScopeMemoriesComeBackForTheirUserOnly) {
  MemoryManager manager(GetParam().options(servers));
  run_task(assistant_scenario(manager));
}

TEST_P(MemoryManagerRoadsTest, TwoUsersAddSearchListMarkUpdateAndDeleteWithoutSeeingEachOther) {
  MemoryManager manager(GetParam().options(servers));
  run_task(scenario(manager));
}

INSTANTIATE_TEST_SUITE_P(Roads, MemoryManagerRoadsTest, ::testing::ValuesIn(ROADS),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_manager_roads_test
}  // namespace vesk_memory
