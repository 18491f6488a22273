// A chat-history store set up wrong is named in the library's words: a database without the
// migrations' tables raises ChatHistoryConfigurationError naming the store, the table and the
// migrations, on every operation and both engines (SQLite's "no such table", PostgreSQL's
// undefined_table 42P01, documented in its "Errors and Messages" appendix); a PostgreSQL store
// that cannot connect names the database it meant, never its password.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "host/task.hpp"
#include "support/run_task.hpp"
#include "support/sql_stores.hpp"
#include "vesk_datastore/sql/errors.hpp"
#include "vesk_datastore/sql/postgresql_data_store.hpp"
#include "vesk_memory/chat_history_manager/chat_history_manager.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory {
namespace chat_store_mistakes_test {
namespace {

using chat_history_manager::ChatHistoryManager;
using test_support::run_task;

class ChatStoreMistakes : public ::testing::TestWithParam<const char*> {};

TEST_P(ChatStoreMistakes, ADatabaseWithoutTheTablesNamesTheStoreAndTheMigrations) {
  test_support::OpenedSqlStore opened = test_support::open_sql_store(GetParam());
  if (!opened.store) GTEST_SKIP() << opened.skip_reason;
  auto manager = std::make_shared<ChatHistoryManager>(ChatHistoryManager::Options{.data_store = opened.store});
  const std::string expected = "the chat-history store (" + opened.store->describe() +
                               ") has no table 'messages': apply the chat-history migrations in number order before "
                               "using it (001_chat_history." + std::string(GetParam()) +
                               ".sql first; installed under share/vesk_memory/chat_history_migrations)";
  struct Case {
    const char* name;
    std::function<host::Task<void>()> call;
  };
  const Case cases[] = {
      {"store",
       [&]() -> host::Task<void> {
         co_await manager->store({.conversation_id = "c1", .organization_id = "o1", .user_message = "hi",
                                  .assistant_message = "hello"});
       }},
      {"retrieve",
       [&]() -> host::Task<void> {
         (void)co_await manager->retrieve({.conversation_id = "c1", .organization_id = "o1"});
       }},
      {"update",
       [&]() -> host::Task<void> {
         co_await manager->update({.conversation_id = "c1", .message_id = "m1", .content = "changed"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> refused;
    try {
      run_task(c.call());
    } catch (const ChatHistoryConfigurationError& e) {
      refused = e.message();
      EXPECT_EQ(e.debug_info().value("cause", ""), "migrations_not_applied");
    }
    EXPECT_EQ(refused, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatStoreMistakes, ::testing::Values("sqlite", "postgresql"));

TEST(ChatStoreDescription, AStoreThatCannotConnectNamesTheDatabaseItMeantAndNoPassword) {
  // Port 1 on loopback: nothing listens, the connection is refused at once.
  std::optional<std::string> refused;
  try {
    vesk_datastore::PostgreSQLDataStore store("postgresql://app:s3cret-pass@127.0.0.1:1/chat?connect_timeout=2");
  } catch (const vesk_datastore::SQLDatabaseError& e) {
    refused = e.message();
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->rfind("the PostgreSQL database 'chat' at 127.0.0.1:1: ", 0), 0u) << *refused;
  EXPECT_EQ(refused->find("s3cret-pass"), std::string::npos) << *refused;
}

}  // namespace
}  // namespace chat_store_mistakes_test
}  // namespace vesk_memory
