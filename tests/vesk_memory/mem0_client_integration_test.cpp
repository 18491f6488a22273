// Mem0Client against a stand-in self-hosted memory server over loopback sockets: every memory
// operation end to end, with two users whose memories must never mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/memory_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::MemoryServer;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

std::vector<std::string> contents(const std::vector<Chunk>& rows) {
  std::vector<std::string> texts;
  for (const Chunk& row : rows) texts.push_back(row.content.value_or("<none>"));
  std::sort(texts.begin(), texts.end());
  return texts;
}

// The stored rows of one user, by their text.
std::vector<std::string> stored_texts(const MemoryServer& server, const std::string& user_id) {
  std::vector<std::string> texts;
  for (const Json& row : server.memories())
    if (row.value("user_id", "") == user_id) texts.push_back(row.value("memory", ""));
  std::sort(texts.begin(), texts.end());
  return texts;
}

class Mem0ClientIntegrationTest : public ::testing::Test {
 protected:
  host::Task<std::vector<Chunk>> add(std::string user_id, std::string text) {
    AddArgs args{.user_id = user_id, .agent_id = "concierge",
                 .messages = std::vector<Message>{Message::user(std::move(text))}};
    co_return co_await client.add(std::move(args));
  }
  host::Task<std::vector<Chunk>> search(std::string user_id, std::string query) {
    SearchArgs args{.query = std::move(query), .user_id = user_id, .agent_id = "concierge"};
    co_return co_await client.search(std::move(args));
  }
  host::Task<std::vector<Chunk>> list(std::string user_id) {
    ListMemoriesArgs args{.user_id = user_id, .agent_id = "concierge"};
    co_return co_await client.list_memories(std::move(args));
  }

  // Every operation in one task: the client and its connection belong to one event loop.
  host::Task<void> two_users_scenario();

  MemoryServer server{{.api_key = "server-key"}};
  Mem0Client client{{.api_key = "server-key", .timeout_sec = 10, .host = server.host()}};
};

host::Task<void> Mem0ClientIntegrationTest::two_users_scenario() {
  // Add: each user's messages land under that user only.
  const std::vector<Chunk> alice_tea = co_await add("alice", "Alice drinks green tea");
  const std::vector<Chunk> alice_flight = co_await add("alice", "Alice flies to Lisbon");
  const std::vector<Chunk> bob_tea = co_await add("bob", "Bob drinks black tea");
  EXPECT_EQ(contents(alice_tea), std::vector<std::string>{"Alice drinks green tea"});
  EXPECT_EQ(contents(bob_tea), std::vector<std::string>{"Bob drinks black tea"});
  EXPECT_EQ(stored_texts(server, "alice"),
            (std::vector<std::string>{"Alice drinks green tea", "Alice flies to Lisbon"}));
  EXPECT_EQ(stored_texts(server, "bob"), std::vector<std::string>{"Bob drinks black tea"});
  if (alice_tea.size() != 1 || alice_flight.size() != 1 || bob_tea.size() != 1) co_return;

  // Search: the same words find only the asking user's memory.
  EXPECT_EQ(contents(co_await search("alice", "drinks tea")),
            std::vector<std::string>{"Alice drinks green tea"});
  EXPECT_EQ(contents(co_await search("bob", "drinks tea")),
            std::vector<std::string>{"Bob drinks black tea"});
  EXPECT_TRUE((co_await search("bob", "Lisbon")).empty());

  // List: one page of the user's own memories.
  EXPECT_EQ(contents(co_await list("alice")),
            (std::vector<std::string>{"Alice drinks green tea", "Alice flies to Lisbon"}));
  EXPECT_EQ(contents(co_await list("bob")), std::vector<std::string>{"Bob drinks black tea"});

  // Update: Bob cannot reach Alice's memory; Alice can.
  UpdateArgs foreign{.memory_id = alice_tea[0].id, .new_content = "Bob was here", .user_id = "bob"};
  EXPECT_EQ(co_await client.update(std::move(foreign)), std::nullopt);
  UpdateArgs own{.memory_id = alice_tea[0].id, .new_content = "Alice drinks oolong tea", .user_id = "alice"};
  const std::optional<Chunk> updated = co_await client.update(std::move(own));
  EXPECT_TRUE(updated.has_value());
  EXPECT_EQ(stored_texts(server, "alice"),
            (std::vector<std::string>{"Alice drinks oolong tea", "Alice flies to Lisbon"}));

  // A metadata-only update keeps the stored text: the client fetches it and sends it again,
  // then reads the row back (Server API: PUT answers {"message": ...}, not the row).
  UpdateArgs mark{.memory_id = alice_tea[0].id, .user_id = "alice", .is_important = true};
  EXPECT_TRUE((co_await client.update(std::move(mark))).has_value());
  const std::vector<HttpRequest> requests = server.http().requests();
  EXPECT_GE(requests.size(), 3u);
  if (requests.size() >= 3) {
    EXPECT_EQ(requests[requests.size() - 3].method, "GET");
    EXPECT_EQ(requests[requests.size() - 3].path, "/memories/" + alice_tea[0].id);
    EXPECT_EQ(requests[requests.size() - 2].method, "PUT");
    EXPECT_EQ(requests[requests.size() - 2].json()["text"], "Alice drinks oolong tea");
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().path, "/memories/" + alice_tea[0].id);
  }
  EXPECT_EQ(stored_texts(server, "alice"),
            (std::vector<std::string>{"Alice drinks oolong tea", "Alice flies to Lisbon"}));

  // Delete by id: only inside the caller's own memories.
  DeleteArgs foreign_delete{.memory_ids = std::vector<std::string>{alice_flight[0].id}, .user_id = "bob"};
  EXPECT_TRUE((co_await client.delete_(std::move(foreign_delete))).empty());
  DeleteArgs own_delete{.memory_ids = std::vector<std::string>{alice_flight[0].id}, .user_id = "alice"};
  const std::vector<Chunk> deleted = co_await client.delete_(std::move(own_delete));
  EXPECT_EQ(deleted.size(), 1u);
  if (!deleted.empty()) EXPECT_EQ(deleted[0].id, alice_flight[0].id);
  EXPECT_EQ(stored_texts(server, "alice"), std::vector<std::string>{"Alice drinks oolong tea"});

  // Delete by owner: everything of Alice's, nothing of Bob's.
  DeleteArgs everything{.user_id = "alice", .agent_id = "concierge"};
  EXPECT_EQ(contents(co_await client.delete_(std::move(everything))),
            std::vector<std::string>{"Alice drinks oolong tea"});
  EXPECT_TRUE(stored_texts(server, "alice").empty());
  EXPECT_EQ(stored_texts(server, "bob"), std::vector<std::string>{"Bob drinks black tea"});
  EXPECT_EQ(contents(co_await list("bob")), std::vector<std::string>{"Bob drinks black tea"});
  EXPECT_TRUE((co_await list("alice")).empty());
}

TEST_F(Mem0ClientIntegrationTest, TwoUsersStayIsolatedThroughEveryOperation) {
  run_task(two_users_scenario());
  // A self-hosted server has no project, so no app id was sent with any add.
  for (const Json& row : server.memories()) EXPECT_FALSE(row.contains("app_id")) << row.dump();
}

TEST_F(Mem0ClientIntegrationTest, DeleteReportsOnlyTheMemoriesTheServerReallyRemoved) {
  auto scenario = [this]() -> host::Task<std::vector<Chunk>> {
    const std::vector<Chunk> keep = co_await add("carol", "Carol keeps this");
    co_await add("carol", "Carol drops this");
    if (keep.size() != 1) co_return std::vector<Chunk>{};
    // The server fails to remove one of the two.
    server.intercept([failing = "/memories/" + keep[0].id](const HttpRequest& request) -> std::optional<HttpReply> {
      if (request.method == "DELETE" && request.path == failing)
        return HttpReply::json({{"detail", "storage unavailable"}}, 503);
      return std::nullopt;
    });
    DeleteArgs args{.user_id = "carol", .agent_id = "concierge"};
    co_return co_await client.delete_(std::move(args));
  };
  const std::vector<Chunk> deleted = run_task(scenario());

  EXPECT_EQ(contents(deleted), std::vector<std::string>{"Carol drops this"});
  EXPECT_EQ(stored_texts(server, "carol"), std::vector<std::string>{"Carol keeps this"});
}

}  // namespace
}  // namespace vesk_memory::clients
