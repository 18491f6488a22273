// One SQLite file for everything: the chat history (its migrations applied), the memory store
// and the engine's history all in one `app.db`, every part working, and again once reopened. The
// chat history's tables are the library's own; a table of the same name that lacks their
// columns is still another program's.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat_fixture.hpp"
#include "host/task.hpp"
#include "mem0/utils/files.hpp"
#include "sqlite/connection.hpp"
#include "support/engine_roads.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_datastore/sql/sqlite_data_store.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace chat_one_file_test {
namespace {

namespace fs = std::filesystem;
using test_support::engine_road_options;
using test_support::run_task;
using vesk_memory::MemoryManager;

constexpr const char* ONE_FILE_USER = "one-file-user";
constexpr const char* ONE_FILE_AGENT = "one-file-agent";

// The events of a memory's history, oldest first.
host::Task<std::vector<std::string>> events_of(MemoryManager& manager, const std::string& memory_id) {
  std::vector<std::string> events;
  for (const auto& change : co_await manager.history(
           {.memory_id = memory_id, .user_id = ONE_FILE_USER, .agent_id = ONE_FILE_AGENT}))
    events.push_back(change.event);
  co_return events;
}

// Adds a memory and rewrites it; answers its id.
host::Task<std::string> add_and_update(MemoryManager& manager) {
  const auto added = co_await manager.add(
      {.user_id = ONE_FILE_USER,
       .agent_id = ONE_FILE_AGENT,
       .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("likes tea")},
       .infer = false});
  EXPECT_EQ(added.size(), 1u);
  const std::string id = added.empty() ? std::string() : added.front().id;
  (void)co_await manager.update(
      {.memory_id = id, .new_content = "likes green tea", .user_id = ONE_FILE_USER, .agent_id = ONE_FILE_AGENT});
  co_return id;
}

struct Seen {
  std::vector<std::string> memories;
  std::vector<std::string> events;
};

host::Task<Seen> read_back(MemoryManager& manager, const std::string& memory_id) {
  Seen seen;
  seen.memories = test_support::sorted_contents(
      co_await manager.list_memories({.user_id = ONE_FILE_USER, .agent_id = ONE_FILE_AGENT}));
  seen.events = co_await events_of(manager, memory_id);
  co_await manager.aclose();
  co_return seen;
}

host::Task<Seen> write_and_read_back(MemoryManager& manager) {
  const std::string id = co_await add_and_update(manager);
  co_return co_await read_back(manager, id);
}

TEST(OneFileForEverything, ChatHistoryStoreAndEngineHistoryShareAppDbAndReopen) {
  test_support::LoopbackManagerEnv env;
  test_support::EngineRoadServers servers;
  test_support::TempDir dir;
  const std::string app_db = (dir.path() / "app.db").string();

  auto chat_store = std::make_shared<vesk_datastore::SQLiteDataStore>(app_db);
  for (const char* migration : {"001_chat_history.sqlite.sql", "002_messages_lookup.sqlite.sql",
                                "003_messages_insertion_order.sqlite.sql"})
    chat_store->execute_script(chat_test::read_migration(migration));
  auto chat = std::make_shared<chat_test::ChatHistoryManager>(
      chat_test::ChatHistoryManager::Options{.data_store = chat_store});
  run_task(chat->store({.conversation_id = "c1",
                        .organization_id = "o1",
                        .user_message = "I like tea",
                        .assistant_message = "Tea, noted",
                        .user_message_id = "u1",
                        .assistant_message_id = "a1"}));

  std::string memory_id;
  {
    MemoryManager manager(engine_road_options(servers, "memory", app_db, app_db));
    memory_id = run_task(add_and_update(manager));
    const Seen seen = run_task(read_back(manager, memory_id));
    EXPECT_EQ(seen.memories, std::vector<std::string>{"likes green tea"});
    EXPECT_EQ(seen.events, (std::vector<std::string>{"ADD", "UPDATE"}));
  }
  // The chat history still reads, beside the engine's tables.
  EXPECT_EQ(chat_test::texts(run_task(chat->retrieve({.conversation_id = "c1", .organization_id = "o1"}))),
            (std::vector<std::string>{"I like tea", "Tea, noted"}));
  {
    MemoryManager reopened(engine_road_options(servers, "memory", app_db, app_db));
    const Seen seen = run_task(read_back(reopened, memory_id));
    EXPECT_EQ(seen.memories, std::vector<std::string>{"likes green tea"});
    EXPECT_EQ(seen.events, (std::vector<std::string>{"ADD", "UPDATE"}));
  }
  run_task(chat->store({.conversation_id = "c1",
                        .organization_id = "o1",
                        .user_message = "And coffee",
                        .assistant_message = "Coffee too",
                        .parent_id = "a1"}));
  EXPECT_EQ(chat_test::texts(run_task(chat->retrieve({.conversation_id = "c1", .organization_id = "o1"}))),
            (std::vector<std::string>{"I like tea", "Tea, noted", "And coffee", "Coffee too"}));
}

// A "messages" or "conversations" table is the library's when it has every column the chat
// history's first migration makes (the models' columns are checked here, so the two cannot drift
// apart), and another program's otherwise.
TEST(OneFileForEverything, ChatHistoryTablesAreKnownByTheirColumns) {
  for (const vesk_datastore::TableModel* model : {&chat_test::MessageModel, &chat_test::ConversationModel}) {
    SCOPED_TRACE(model->table());
    std::vector<std::string> columns;
    for (const auto& column : model->columns())
      if (!column.may_be_absent) columns.push_back(column.name);
    EXPECT_TRUE(mem0::detail::is_library_table(model->table(), columns));
    columns.pop_back();
    EXPECT_FALSE(mem0::detail::is_library_table(model->table(), columns));
  }
  EXPECT_FALSE(mem0::detail::is_library_table("messages", {"id", "body"}));
  EXPECT_FALSE(mem0::detail::is_library_table("orders", {"id"}));
}

// Another program's "messages" table (not the chat history's columns) is refused as before,
// naming it.
TEST(OneFileForEverything, AnotherProgramsMessagesTableIsStillRefused) {
  test_support::LoopbackManagerEnv env;
  test_support::EngineRoadServers servers;
  test_support::TempDir dir;
  const std::string app_db = (dir.path() / "app.db").string();
  {
    auto connection = sqlite::connect(app_db, std::chrono::seconds(5));
    connection->execute("CREATE TABLE messages (id INTEGER, body TEXT)");
    connection->close();
  }
  MemoryManager manager(engine_road_options(servers, "memory", std::nullopt, app_db));
  std::optional<std::string> refused;
  try {
    run_task(write_and_read_back(manager));
  } catch (const vesk_memory::MemoryOperationError& e) {
    refused = e.message();
  }
  EXPECT_EQ(refused, "the memory store file '" + app_db +
                         "' (memory store path) holds tables of another program ('messages'), so nothing was "
                         "written to it; give a path to a new file, or to one the library made");
}

}  // namespace
}  // namespace chat_one_file_test
