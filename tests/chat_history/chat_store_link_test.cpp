// Chat history on a PostgreSQL server whose link fails: a server restarted at once (as after a
// crash), a server that stops answering, and connections cut in the middle of a call. Each is
// the real server started by the test fixture; the silent server and the cut connections go
// through a loopback proxy in front of its socket.
//
// What must hold: after the server is back every call succeeds; a silent server ends the call
// with the store's error once the deadline passes, and the next call after it answers again
// succeeds; a broken call is tried again only where it cannot store twice, and a pair stored
// again under its ids is stored once.
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/postgres_server.hpp"
#include "support/socket_proxy.hpp"
#include "vesk_datastore/sql/errors.hpp"
#include "vesk_datastore/sql/postgresql_data_store.hpp"

namespace chat_store_link_test {
namespace {

using namespace chat_test;
using namespace std::chrono_literals;
using test_support::run_task;
using vesk_datastore::PostgreSQLDataStore;
using vesk_datastore::SQLDatabaseError;

// A short deadline keeps the silent cases quick; the retry pause is short for the same reason.
const PostgreSQLDataStore::Options QUICK{.statement_timeout = 500ms, .attempts = 3, .retry_pause = 10ms};

ChatHistoryManager::StoreArgs exchange(int n) {
  const std::string i = std::to_string(n);
  return {.conversation_id = "c1",
          .organization_id = "o1",
          .user_message = "user " + i,
          .assistant_message = "assistant " + i,
          .user_message_id = "u" + i,
          .assistant_message_id = "a" + i};
}

class ChatStoreLink : public ::testing::Test {
 protected:
  void SetUp() override {
    database = test_support::PostgresDatabase::create();
    if (!database) GTEST_SKIP() << "PostgreSQL tests skipped: " << database.skip_reason();
    direct = std::make_shared<PostgreSQLDataStore>(database.conninfo());
    direct->execute_script(read_migration("001_chat_history.postgresql.sql"));
    direct->execute_script(read_migration("003_messages_insertion_order.postgresql.sql"));
    direct->create(ConversationModel, {Row{{"id", std::string("c1")}}});
  }

  // A manager on `store`, with the fixture's clock.
  std::shared_ptr<ChatHistoryManager> manager_on(std::shared_ptr<vesk_datastore::BaseSQLDataStore> store) {
    return std::make_shared<ChatHistoryManager>(ChatHistoryManager::Options{.data_store = std::move(store)});
  }

  std::size_t stored_messages() { return direct->read(MessageModel).size(); }

  test_support::PostgresDatabase database;
  std::shared_ptr<PostgreSQLDataStore> direct;
};

TEST_F(ChatStoreLink, EveryWriteStartedAfterAnImmediateRestartSucceeds) {
  auto manager = manager_on(std::make_shared<PostgreSQLDataStore>(database.conninfo(), QUICK));
  std::atomic<bool> restarted{false};
  std::promise<void> writing;
  std::vector<int> failed_during_restart;
  std::vector<int> failed_after_restart;
  int written = 0;
  std::thread writer([&] {
    int after = 0;
    for (int n = 1; after < 20; ++n) {
      const bool started_after = restarted.load();
      try {
        run_task(manager->store(exchange(n)));
      } catch (const SQLDatabaseError&) {
        (started_after ? failed_after_restart : failed_during_restart).push_back(n);
      }
      written = n;
      if (n == 5) writing.set_value();
      if (started_after) ++after;
    }
  });
  writing.get_future().wait();
  const bool came_back = database.server().restart_immediately();
  restarted = true;
  writer.join();
  ASSERT_TRUE(came_back);

  EXPECT_EQ(failed_after_restart, std::vector<int>{});
  // A write the restart broke may or may not have committed; stored again under its ids it is
  // there exactly once either way.
  for (int n : failed_during_restart) run_task(manager->store(exchange(n)));
  EXPECT_EQ(stored_messages(), static_cast<std::size_t>(2 * written));
  const auto history = run_task(manager->retrieve(
      {.conversation_id = "c1", .organization_id = "o1", .pair_limit = 1, .last_message_id = "a" + std::to_string(written)}));
  EXPECT_EQ(texts(history), (std::vector<std::string>{"user " + std::to_string(written),
                                                      "assistant " + std::to_string(written)}));
}

struct SilenceCase {
  const char* name;
  // Close the open connections before falling silent, so the call must open a new one.
  bool close_open_connections;
  const char* error_says;
};

const SilenceCase SILENCE_CASES[] = {
    {"a statement on an open connection", false, "no answer from the server within 500 ms"},
    {"opening a new connection", true, "no connection to the server within 2000 ms"},
};

TEST_F(ChatStoreLink, ASilentServerEndsTheCallWithTheStoresErrorAndTheNextCallSucceeds) {
  for (const SilenceCase& c : SILENCE_CASES) {
    SCOPED_TRACE(c.name);
    auto proxy = std::make_unique<test_support::SocketProxy>(database.server().socket_path());
    auto manager = manager_on(std::make_shared<PostgreSQLDataStore>(
        database.conninfo_on_port(proxy->port()) + " connect_timeout=2", QUICK));
    run_task(manager->store(exchange(1)));

    proxy->silence(c.close_open_connections);
    try {
      run_task(manager->store(exchange(2)));
      ADD_FAILURE() << "the call returned while the server was silent";
    } catch (const SQLDatabaseError& error) {
      EXPECT_EQ(error.class_name(), "DatabaseError");
      EXPECT_NE(error.message().find(c.error_says), std::string::npos) << error.message();
    }

    proxy->resume();
    run_task(manager->store(exchange(2)));
    run_task(manager->store(exchange(3)));
    EXPECT_EQ(stored_messages(), 6u);
    direct->execute_script("DELETE FROM messages");
  }
}

struct CutCase {
  const char* name;
  const char* marker;
  bool reaches_server;
  // Whether the first store raises: only a write whose COMMIT may have been applied does.
  bool first_store_raises;
};

const CutCase CUT_CASES[] = {
    {"a read cut before it reaches the server", "SELECT", false, false},
    {"a write cut before its COMMIT", "BEGIN", false, false},
    {"a write whose COMMIT reached the server, answer lost", "COMMIT", true, true},
};

TEST_F(ChatStoreLink, ACutCallIsTriedAgainOnlyWhereItCannotStoreTwice) {
  for (const CutCase& c : CUT_CASES) {
    SCOPED_TRACE(c.name);
    test_support::SocketProxy proxy(database.server().socket_path());
    auto manager = manager_on(std::make_shared<PostgreSQLDataStore>(database.conninfo_on_port(proxy.port()), QUICK));
    proxy.cut_at(c.marker, c.reaches_server);
    std::optional<std::string> raised;
    try {
      run_task(manager->store(exchange(1)));
    } catch (const SQLDatabaseError& error) {
      raised = error.message();
    }
    EXPECT_EQ(proxy.cuts(), 1);
    EXPECT_EQ(raised.has_value(), c.first_store_raises) << raised.value_or("");
    if (raised) {
      EXPECT_NE(raised->find("may have been stored"), std::string::npos) << *raised;
      run_task(manager->store(exchange(1)));  // the caller's retry, under the same ids
    }
    EXPECT_EQ(stored_messages(), 2u);
    EXPECT_NE(direct->read(ConversationModel).at(0).at("updated_time"), ColumnValue(nullptr));
    direct->execute_script("DELETE FROM messages; UPDATE conversations SET updated_time = NULL");
  }
}

// The server's notices quote what the statement wrote (here a trigger echoes the message's
// text): they reach the debug level only, one line each, never a default-level line.
TEST_F(ChatStoreLink, AServerNoticeQuotingTheCallersTextGoesToDebugOnly) {
  direct->execute_script(
      "CREATE FUNCTION echo_content() RETURNS trigger AS $$ BEGIN RAISE NOTICE 'stored: %', NEW.content; "
      "RETURN NEW; END $$ LANGUAGE plpgsql; "
      "CREATE TRIGGER echo_content BEFORE INSERT ON messages FOR EACH ROW EXECUTE FUNCTION echo_content()");
  auto manager = manager_on(std::make_shared<PostgreSQLDataStore>(database.conninfo(), QUICK));
  ChatHistoryManager::StoreArgs args = exchange(1);
  args.user_message = "my card is PLUM-4417-HIDDEN";
  test_support::LogCapture logs;
  run_task(manager->store(args));

  bool in_debug = false;
  for (const test_support::LogLine& line : logs.level_lines()) {
    const bool quotes = line.text.find("PLUM-4417-HIDDEN") != std::string::npos;
    if (line.level != vesk_core::LogLevel::debug) EXPECT_FALSE(quotes) << line.text;
    in_debug = in_debug || (quotes && line.text.starts_with("postgresql_notice message=NOTICE:  stored: "));
  }
  EXPECT_TRUE(in_debug);
  EXPECT_EQ(stored_messages(), 2u);
}

}  // namespace
}  // namespace chat_store_link_test
