// The engine client's putting back of a memory it deleted (clients::RestoresDeletedMemories),
// which deduplication uses when the row it keeps changed while a duplicate went: on the embedded
// store (kept in a file, read again by a new client) and on Elasticsearch. The memory comes back
// under its own id exactly as it was, its history kept and told of it; a memory holding the id
// is never replaced; a put-back whose answer was lost is read back.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/vector_stores/base.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/log_capture.hpp"
#include "support/openai_server.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"

namespace vesk_memory::clients {

void PrintTo(MemoryRestore restore, std::ostream* out) {
  *out << (restore == MemoryRestore::restored ? "restored"
                                              : restore == MemoryRestore::id_taken ? "id_taken" : "not_restored");
}

namespace restore_test {
namespace {

using host::Json;
using vesk_core::Chunk;

constexpr int DIMS = 16;
const std::string INDEX = "memories";

std::vector<std::string> events_of(const Json& history) {
  std::vector<std::string> events;
  for (const Json& row : history) events.push_back(row.at("event").get<std::string>());
  return events;
}

// Stores one memory of alice and deletes it keeping its record; its row as read before.
host::Task<std::pair<Json, StoredMemoryRecord>> written_then_deleted(Mem0SDKClient& client) {
  AddArgs add{.user_id = "alice",
              .agent_id = "bot",
              .messages = std::vector{vesk_inference::Message::user("alice drinks tea")},
              .scopes = std::set<MemoryScope>{MemoryScope::USER},
              .metadata = Json{{"topic", "drinks"}},
              .infer = false};
  const std::vector<Chunk> rows = co_await client.add(std::move(add));
  if (rows.size() != 1) throw host::RuntimeError("expected one stored row");
  const Json before = *co_await client.read_memory(rows[0].id);
  ListMemoriesArgs listing{.user_id = "alice", .agent_id = "bot"};
  const std::vector<Chunk> listed = co_await client.list_memories(std::move(listing));
  DeleteArgs request{.memory_ids = std::vector<std::string>{rows[0].id},
                     .user_id = "alice",
                     .agent_id = "bot",
                     .as_read = listed};
  DeletedMemoryRecords records = co_await client.delete_keeping_records(std::move(request));
  if (records.deleted.size() != 1) throw host::RuntimeError("expected one deleted record");
  if (co_await client.read_memory(rows[0].id) != Json(nullptr)) throw host::RuntimeError("not deleted");
  co_return std::make_pair(before, std::move(records.deleted[0]));
}

class RestoreDeleted : public ::testing::TestWithParam<std::string> {
 protected:
  bool on_elasticsearch() const { return GetParam() == "elasticsearch"; }

  host::Value config() const {
    const host::Value store =
        on_elasticsearch()
            ? test_support::elasticsearch_vector_store(es.base_url(), INDEX, DIMS)
            : host::Value::map({{"provider", "memory"},
                                {"config", host::Value::map({{"embedding_model_dims", DIMS},
                                                             {"path", (dir.path() / "vectors.db").string()}})}});
    return test_support::engine_config({.openai_base_url = openai.base_url(),
                                        .dims = DIMS,
                                        .vector_store = store,
                                        .history_db_path = (dir.path() / "history.db").string()});
  }

  std::shared_ptr<Mem0SDKClient> client() const {
    return std::make_shared<Mem0SDKClient>(Mem0SDKClient::Options{.config = config()});
  }

  test_support::TempDir dir;
  test_support::ElasticsearchServer es;
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  test_support::LogCapture logs;
};

TEST_P(RestoreDeleted, TheMemoryComesBackUnderItsIdAsItWasWithItsHistory) {
  Json before, after, history, vector_before, vector_after;
  std::string id;
  {
    std::shared_ptr<Mem0SDKClient> writer = client();
    host::EventLoop loop;
    loop.run_until_complete([&]() -> host::Task<void> {
      auto [row, record] = co_await written_then_deleted(*writer);
      before = row;
      id = record.id;
      vector_before = Json(record.vector);
      EXPECT_EQ(record.payload.at("data"), "alice drinks tea");
      EXPECT_EQ(record.payload.at("topic"), "drinks");
      EXPECT_EQ(co_await writer->restore_memory(std::move(record)), MemoryRestore::restored);
    }());
    loop.close();
  }
  // Read by a client of its own: on the embedded store, from the file.
  std::shared_ptr<Mem0SDKClient> reader = client();
  host::EventLoop loop;
  loop.run_until_complete([&]() -> host::Task<void> {
    // Listed first: the client starts its engine with its first operation.
    ListMemoriesArgs listing{.user_id = "alice", .agent_id = "bot"};
    const std::vector<Chunk> listed = co_await reader->list_memories(std::move(listing));
    EXPECT_EQ(listed.size(), 1u);
    after = *co_await reader->read_memory(id);
    history = co_await reader->engine()->history(id);
    auto* restorer = dynamic_cast<mem0::SupportsRowRestore*>(reader->engine()->vector_store().get());
    vector_after = Json(restorer->get_whole(id)->row.vector);
  }());
  loop.close();

  EXPECT_EQ(after, before);
  EXPECT_EQ(vector_after, vector_before);
  EXPECT_EQ(events_of(history), (std::vector<std::string>{"ADD", "DELETE", "ADD"}));
  EXPECT_EQ(history.back().at("old_memory"), nullptr);
  EXPECT_EQ(history.back().at("new_memory"), "alice drinks tea");
  EXPECT_EQ(history.back().at("created_at"), before.at("created_at"));
  EXPECT_TRUE(history.back().at("updated_at").is_string());
}

TEST_P(RestoreDeleted, AMemoryHoldingTheIdIsNeverReplaced) {
  std::shared_ptr<Mem0SDKClient> writer = client();
  host::EventLoop loop;
  loop.run_until_complete([&]() -> host::Task<void> {
    auto [row, record] = co_await written_then_deleted(*writer);
    StoredMemoryRecord again = record;
    again.payload["data"] = "someone else's text";
    EXPECT_EQ(co_await writer->restore_memory(std::move(record)), MemoryRestore::restored);
    EXPECT_EQ(co_await writer->restore_memory(std::move(again)), MemoryRestore::id_taken);
    const Json now = *co_await writer->read_memory(row.at("id").get<std::string>());
    EXPECT_EQ(now, row);
    EXPECT_EQ(events_of(co_await writer->engine()->history(row.at("id").get<std::string>())),
              (std::vector<std::string>{"ADD", "DELETE", "ADD"}));
  }());
  loop.close();
}

INSTANTIATE_TEST_SUITE_P(Stores, RestoreDeleted, ::testing::Values("memory", "elasticsearch"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Elasticsearch answers the put-back's create and the answer is lost: read back, the memory
// stands and the put-back says so; refused before it was applied, nothing is stored and the
// put-back answers not_restored after the operation's warning.
TEST(RestoreDeletedOnElasticsearch, AnAnswerLostIsReadBackAndARefusalStoresNothing) {
  struct Case {
    const char* name;
    test_support::HttpReply reply;
    bool after_applying;
    MemoryRestore expected;
    const char* warning;  // the start of a warning the put-back leaves
  };
  const Case cases[] = {
      {"answer lost after applying", test_support::ElasticsearchServer::error_reply(500, "exception", "lost"), true,
       MemoryRestore::restored, "Memory "},
      // The create is sent again and meets the document its first send stored.
      {"connection closed after applying", test_support::HttpReply::close(), true, MemoryRestore::restored, nullptr},
      {"refused before applying", test_support::ElasticsearchServer::error_reply(500, "exception", "refused"), false,
       MemoryRestore::not_restored, "[restore] Failed with error_type="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ElasticsearchServer es;
    test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
    test_support::LogCapture logs;
    auto client = std::make_shared<Mem0SDKClient>(Mem0SDKClient::Options{
        .config = test_support::engine_config(
            {.openai_base_url = openai.base_url(),
             .dims = DIMS,
             .vector_store = test_support::elasticsearch_vector_store(es.base_url(), INDEX, DIMS)})});
    host::EventLoop loop;
    loop.run_until_complete([&]() -> host::Task<void> {
      auto [row, record] = co_await written_then_deleted(*client);
      es.inject_fault({.api = "index", .reply = c.reply, .after_applying = c.after_applying});
      const std::string id = record.id;
      EXPECT_EQ(co_await client->restore_memory(std::move(record)), c.expected);
      EXPECT_EQ(es.stored(INDEX, id).has_value(), c.after_applying);
    }());
    loop.close();
    EXPECT_EQ(es.requests("index").size(), c.warning == nullptr ? 2u : 1u);
    if (c.warning == nullptr) continue;
    bool warned = false;
    for (const std::string& line : logs.texts(vesk_core::LogLevel::warning)) warned = warned || line.starts_with(c.warning);
    EXPECT_TRUE(warned) << ::testing::PrintToString(logs.texts(vesk_core::LogLevel::warning));
  }
}

}  // namespace
}  // namespace restore_test
}  // namespace vesk_memory::clients
