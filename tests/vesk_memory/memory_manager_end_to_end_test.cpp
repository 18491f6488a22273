// A host's view: MemoryManager built with an API key and a host, talking over loopback to a
// stand-in self-hosted memory server. Two users share one agent; neither ever sees the
// other's memories.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/env.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/memory_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace {

using host::Json;
using test_support::MemoryServer;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

// Both users share this agent id, so the user id is the only part of the scope that tells their
// memories apart.
constexpr const char* AGENT = "concierge";

std::vector<std::string> contents(const std::vector<Chunk>& rows) {
  std::vector<std::string> texts;
  for (const Chunk& row : rows) texts.push_back(row.content.value_or("<none>"));
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Reads the rows held by the server itself, not what the manager returns. A stored row without a
// user_id adds an empty string, which fails the comparisons below.
std::set<std::string> owners(const MemoryServer& server) {
  std::set<std::string> users;
  for (const Json& row : server.memories()) users.insert(row.value("user_id", ""));
  return users;
}

// The environment is declared before the server, so it is set up first and torn down last.
class MemoryManagerEndToEndTest : public testing::Test {
 protected:
  test_support::LoopbackManagerEnv env;
  MemoryServer server{{.api_key = "server-key"}};

  host::Task<void> scenario(MemoryManager& manager);
};

// The strings are taken by value so that they live in the coroutine frame across the suspension;
// the manager is only referenced and must outlive the task. The forged retrieved_at is planted for
// the metadata check in scenario.
host::Task<std::vector<Chunk>> add(MemoryManager& manager, std::string user, std::string text) {
  co_return co_await manager.add({.user_id = std::move(user),
                                  .agent_id = AGENT,
                                  .messages = std::vector<Message>{Message::user(std::move(text))},
                                  .metadata = Json{{"topic", "drinks"}, {"retrieved_at", "forged"}}});
}

host::Task<std::vector<Chunk>> search(MemoryManager& manager, std::string user, std::string query) {
  co_return co_await manager.search({.query = std::move(query), .user_id = std::move(user), .agent_id = AGENT});
}

host::Task<std::vector<Chunk>> list(MemoryManager& manager, std::string user) {
  co_return co_await manager.list_memories({.user_id = std::move(user), .agent_id = AGENT});
}

// The steps run in order on shared server state, each relying on the rows and ids left by the ones
// before.
host::Task<void> MemoryManagerEndToEndTest::scenario(MemoryManager& manager) {
  const auto alice_tea = co_await add(manager, "alice", "Alice drinks green tea");
  const auto alice_coffee = co_await add(manager, "alice", "Alice avoids coffee");
  const auto bob_tea = co_await add(manager, "bob", "Bob drinks black tea");
  EXPECT_EQ(contents(alice_tea), std::vector<std::string>{"Alice drinks green tea"});
  EXPECT_EQ(contents(bob_tea), std::vector<std::string>{"Bob drinks black tea"});
  EXPECT_EQ(owners(server), (std::set<std::string>{"alice", "bob"}));
  // A caller cannot set the library's own retrieval time; its other metadata is kept.
  for (const Json& row : server.memories()) {
    EXPECT_FALSE(row["metadata"].contains("retrieved_at")) << row.dump();
    EXPECT_EQ(row["metadata"].value("topic", ""), "drinks") << row.dump();
  }
  // EXPECT failures do not stop the scenario, and the ids are read below with [0], so a wrong row
  // count has to end it here. The ASSERT macros use a plain return, which a coroutine does not
  // allow.
  if (alice_tea.size() != 1 || alice_coffee.size() != 1 || bob_tea.size() != 1) co_return;

  // The same words find only the asking user's memory.
  EXPECT_EQ(contents(co_await search(manager, "alice", "drinks tea")),
            std::vector<std::string>{"Alice drinks green tea"});
  EXPECT_EQ(contents(co_await search(manager, "bob", "drinks tea")),
            std::vector<std::string>{"Bob drinks black tea"});
  // The expected texts are written in sorted order to match contents(): "Alice avoids" comes
  // before "Alice drinks".
  EXPECT_EQ(contents(co_await list(manager, "alice")),
            (std::vector<std::string>{"Alice avoids coffee", "Alice drinks green tea"}));
  EXPECT_EQ(contents(co_await list(manager, "bob")), std::vector<std::string>{"Bob drinks black tea"});

  // Bob cannot update Alice's memory through his own identity.
  const std::optional<Chunk> hijack = co_await manager.update(
      {.memory_id = alice_tea[0].id, .new_content = "Bob was here", .user_id = "bob", .agent_id = AGENT});
  // The id is a real one, so the empty result comes from the mismatched owner and not from an
  // unknown memory.
  EXPECT_FALSE(hijack.has_value());
  const std::optional<Chunk> updated = co_await manager.update(
      {.memory_id = alice_tea[0].id, .new_content = "Alice drinks jasmine tea", .user_id = "alice",
       .agent_id = AGENT});
  EXPECT_TRUE(updated.has_value());
  if (!updated) co_return;
  EXPECT_EQ(updated->id, alice_tea[0].id);
  // Still two rows: the new text replaced the tea memory instead of adding a third.
  EXPECT_EQ(contents(co_await list(manager, "alice")),
            (std::vector<std::string>{"Alice avoids coffee", "Alice drinks jasmine tea"}));

  // Delete by id, then delete everything of one owner: the other user keeps his memory.
  const auto deleted_one = co_await manager.delete_(
      {.memory_ids = std::vector<std::string>{alice_coffee[0].id}, .user_id = "alice", .agent_id = AGENT});
  EXPECT_EQ(contents(deleted_one), std::vector<std::string>{"Alice avoids coffee"});
  // Without memory_ids the delete covers the whole scope. The coffee memory is already gone, so
  // one row is returned, with its updated text.
  const auto deleted_alice = co_await manager.delete_({.user_id = "alice", .agent_id = AGENT});
  EXPECT_EQ(contents(deleted_alice), std::vector<std::string>{"Alice drinks jasmine tea"});
  EXPECT_TRUE((co_await list(manager, "alice")).empty());
  EXPECT_EQ(contents(co_await list(manager, "bob")), std::vector<std::string>{"Bob drinks black tea"});
  // Checked on the server too, so Alice's rows are really removed and not just left out of her
  // listing.
  EXPECT_EQ(owners(server), std::set<std::string>{"bob"});

  co_await manager.aclose();
}

TEST_F(MemoryManagerEndToEndTest, TwoUsersAddSearchListUpdateAndDeleteWithoutSeeingEachOther) {
  // The key matches the one the fixture's server was built with. The manager outlives the
  // scenario, which holds it by reference until run_task returns.
  MemoryManager manager({.api_key = "server-key", .host = server.host()});
  run_task(scenario(manager));
}

}  // namespace
}  // namespace vesk_memory
