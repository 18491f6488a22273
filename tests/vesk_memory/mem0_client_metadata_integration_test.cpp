// The metadata a memory is stored with, end to end: Mem0Client over the self-hosted REST
// client against a stand-in memory server on loopback. The layers are the lane's owner (its
// direction and lane marker), then the caller's entries, then the importance entries; a
// caller's owner key is refused.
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
#include "vesk_memory/errors.hpp"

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
// Each stored row's metadata, but the mark of the add that made it (the library's, checked to be
// there and taken out).
std::vector<Json> stored_metadata(const MemoryServer& server) {
  std::vector<Json> out;
  for (const Json& row : server.memories()) {
    Json metadata = row.value("metadata", Json());
    EXPECT_TRUE(metadata.is_object() && metadata.contains("memory_add_mark")) << metadata.dump();
    if (metadata.is_object()) metadata.erase("memory_add_mark");
    out.push_back(std::move(metadata));
  }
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

// The mark an add stores to find its own rows again is the library's record, never the caller's
// metadata: no answer of any operation shows it (a read by id, a listing, a search, an update, a
// delete), though the service keeps it.
TEST(Mem0ClientMetadata, NoAnswerShowsTheAddsMark) {
  Service service;
  const auto shows_mark = [](const std::vector<Chunk>& rows) {
    for (const Chunk& row : rows)
      if (row.metadata.dump().find("memory_add_mark") != std::string::npos) return row.metadata.dump();
    return std::string();
  };
  run_task([&]() -> host::Task<void> {
    const std::vector<Chunk> added = co_await add(service.client, BOTH, Json{{"topic", "tea"}});
    EXPECT_EQ(added.size(), 2u);
    EXPECT_EQ(shows_mark(added), "");
    if (added.empty()) co_return;
    EXPECT_EQ(stored_metadata(service.server).size(), 2u);  // the service keeps the mark
    const std::optional<Json> read = co_await service.client.read_memory(added[0].id);
    EXPECT_TRUE(read && read->is_object()) << (read ? read->dump() : "no read");
    if (read) EXPECT_EQ(read->dump().find("memory_add_mark"), std::string::npos) << read->dump();
    EXPECT_EQ(shows_mark(co_await service.client.list_memories({.user_id = "alice", .agent_id = "concierge", .scopes = BOTH})), "");
    EXPECT_EQ(shows_mark(co_await service.client.search(
                  {.query = "green tea", .user_id = "alice", .agent_id = "concierge", .scopes = BOTH})),
              "");
    const std::optional<Chunk> updated = co_await service.client.update(
        {.memory_id = added[0].id, .new_content = "Alice drinks oolong", .user_id = "alice", .agent_id = "concierge"});
    EXPECT_TRUE(updated.has_value());
    if (updated) EXPECT_EQ(shows_mark({*updated}), "");
    EXPECT_EQ(shows_mark(co_await service.client.delete_({.user_id = "alice", .agent_id = "concierge", .scopes = BOTH})),
              "");
  }());
}

TEST(Mem0ClientMetadata, AddStoresOwnerThenCallerEntriesThenImportance) {
  struct Case {
    const char* name;
    std::optional<std::set<MemoryScope>> scopes;
    std::optional<Json> metadata;
    std::vector<Json> stored;  // one row per scope, USER first; the key order is compared too
  };
  const Case cases[] = {
      {"caller keys follow the owner's", USER, Json{{"topic", "tea"}},
       {{{"source", "alice"}, {"target", "concierge"}, {"role", "user"}, {"topic", "tea"}, {"is_important", false},
         {"mark_important_at", nullptr}}}},
      {"each scope its own lane", BOTH, Json{{"topic", "tea"}},
       {{{"source", "alice"}, {"target", "concierge"}, {"role", "user"}, {"topic", "tea"}, {"is_important", false},
         {"mark_important_at", nullptr}},
        {{"source", "concierge"}, {"target", "alice"}, {"role", "assistant"}, {"topic", "tea"},
         {"is_important", false}, {"mark_important_at", nullptr}}}},
      {"the assistant's lane alone", ASSISTANT, Json{{"topic", "tea"}},
       {{{"source", "concierge"}, {"target", "alice"}, {"role", "assistant"}, {"topic", "tea"},
         {"is_important", false}, {"mark_important_at", nullptr}}}},
      {"no caller metadata", std::nullopt, std::nullopt,
       {{{"source", "alice"}, {"target", "concierge"}, {"role", "user"}, {"is_important", false},
         {"mark_important_at", nullptr}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service service;
    const std::vector<Chunk> rows = run_task(add(service.client, c.scopes, c.metadata));
    EXPECT_EQ(rows.size(), c.stored.size());
    EXPECT_EQ(stored_metadata(service.server), c.stored);
  }
}

TEST(Mem0ClientMetadata, UpdateMergesTheCallerEntriesOverTheStoredOnesButNeverAnOwnerKey) {
  Service service;
  std::optional<Chunk> updated;
  bool refused = false;
  auto scenario = [&]() -> host::Task<void> {
    const std::vector<Chunk> added = co_await add(service.client, USER, Json{{"topic", "tea"}});
    if (added.size() != 1) co_return;
    try {
      (void)co_await service.client.update(
          {.memory_id = added[0].id, .metadata = Json{{"mood", "calm"}, {"source", "crm"}}, .user_id = "alice"});
    } catch (const MemoryInputError&) {
      refused = true;
    }
    updated = co_await service.client.update(
        {.memory_id = added[0].id, .metadata = Json{{"mood", "calm"}}, .user_id = "alice"});
  };
  run_task(scenario());
  EXPECT_TRUE(refused);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(stored_metadata(service.server),
            (std::vector<Json>{{{"source", "alice"},
                                {"target", "concierge"},
                                {"role", "user"},
                                {"topic", "tea"},
                                {"is_important", false},
                                {"mark_important_at", nullptr},
                                {"mood", "calm"}}}));
}

}  // namespace
}  // namespace mem0_client_metadata_integration_test
}  // namespace vesk_memory::clients
