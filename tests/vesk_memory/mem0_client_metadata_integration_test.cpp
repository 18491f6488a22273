// The metadata a memory is stored with, end to end: Mem0Client over the self-hosted REST
// client against a stand-in memory server on loopback. The layers are the scope's direction,
// then the caller's entries (its "source"/"target" win), then the importance entries.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/memory_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"

namespace vesk_memory::clients {
namespace mem0_client_metadata_integration_test {
namespace {

using host::Json;
using test_support::MemoryServer;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

const std::set<MemoryScope> USER{MemoryScope::USER};
const std::set<MemoryScope> ASSISTANT{MemoryScope::ASSISTANT};
const std::set<MemoryScope> BOTH{MemoryScope::USER, MemoryScope::ASSISTANT};

// The stored metadata of every row, oldest first.
std::vector<Json> stored_metadata(const MemoryServer& server) {
  std::vector<Json> out;
  for (const Json& row : server.memories()) out.push_back(row.value("metadata", Json()));
  return out;
}

// A server and a client over it, both new.
struct Service {
  MemoryServer server{{.api_key = "server-key"}};
  Mem0Client client{{.api_key = "server-key", .timeout_sec = 10, .host = server.host()}};
};

host::Task<std::vector<Chunk>> add(Mem0Client& client, std::optional<std::set<MemoryScope>> scopes,
                                   std::optional<Json> metadata) {
  AddArgs args{.user_id = "alice",
               .agent_id = "concierge",
               .messages = std::vector<Message>{Message::user("Alice drinks green tea")},
               .scopes = std::move(scopes),
               .metadata = std::move(metadata)};
  co_return co_await client.add(std::move(args));
}

TEST(Mem0ClientMetadata, AddStoresDirectionThenCallerEntriesThenImportance) {
  struct Case {
    const char* name;
    std::optional<std::set<MemoryScope>> scopes;
    std::optional<Json> metadata;
    std::vector<Json> stored;  // one row per scope, USER first; the key order is compared too
  };
  const Case cases[] = {
      {"caller keys follow the direction", USER, Json{{"topic", "tea"}},
       {{{"source", "alice"}, {"target", "concierge"}, {"topic", "tea"}, {"is_important", false},
         {"mark_important_at", nullptr}}}},
      {"the caller's source wins in both scopes", BOTH, Json{{"source", "crm"}, {"topic", "tea"}},
       {{{"source", "crm"}, {"target", "concierge"}, {"topic", "tea"}, {"is_important", false},
         {"mark_important_at", nullptr}},
        {{"source", "crm"}, {"target", "alice"}, {"topic", "tea"}, {"is_important", false},
         {"mark_important_at", nullptr}}}},
      {"the caller's target wins, retrieved_at is dropped", ASSISTANT,
       Json{{"retrieved_at", "2024-01-01T00:00:00Z"}, {"target", "team"}},
       {{{"source", "concierge"}, {"target", "team"}, {"is_important", false}, {"mark_important_at", nullptr}}}},
      {"no caller metadata", std::nullopt, std::nullopt,
       {{{"source", "alice"}, {"target", "concierge"}, {"is_important", false}, {"mark_important_at", nullptr}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service service;
    const std::vector<Chunk> rows = run_task(add(service.client, c.scopes, c.metadata));
    EXPECT_EQ(rows.size(), c.stored.size());
    EXPECT_EQ(stored_metadata(service.server), c.stored);
  }
}

TEST(Mem0ClientMetadata, UpdateMergesTheCallerEntriesOverTheStoredOnes) {
  Service service;
  auto scenario = [&]() -> host::Task<std::optional<Chunk>> {
    const std::vector<Chunk> added = co_await add(service.client, USER, Json{{"topic", "tea"}});
    if (added.size() != 1) co_return std::nullopt;
    UpdateArgs args{.memory_id = added[0].id,
                    .metadata = Json{{"retrieved_at", "forged"}, {"mood", "calm"}, {"source", "crm"}},
                    .user_id = "alice"};
    co_return co_await service.client.update(std::move(args));
  };
  ASSERT_TRUE(run_task(scenario()).has_value());
  EXPECT_EQ(stored_metadata(service.server),
            (std::vector<Json>{{{"source", "crm"},
                                {"target", "concierge"},
                                {"topic", "tea"},
                                {"is_important", false},
                                {"mark_important_at", nullptr},
                                {"mood", "calm"}}}));
}

}  // namespace
}  // namespace mem0_client_metadata_integration_test
}  // namespace vesk_memory::clients
