/*
 * Runs SQLiteManager, a log of changes to memories, against real SQLite databases, both in memory
 * and in temporary files. Rows go in through add_history and come back through get_history as
 * JSON, while journal mode, row count and query plans are read straight from the manager's
 * connection under its lock. Two suites are parameterized: one varies how eight threads share a
 * file, the other how the history came to exist before the same lookups run.
 */
#include "mem0/memory/storage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sqlite/connection.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace {

// The ADD and UPDATE rows of m1 carry the same created_at and the DELETE row passes none, so that
// column can't settle their order: rows must come back as inserted. The m2 row between them must
// not appear.
TEST(SQLiteManager, RecordsRowsOfOneMemoryOldestFirst) {
  SQLiteManager db;
  db.add_history("m1", std::nullopt, "likes tea", "ADD", {.created_at = "t0", .role = "user"});
  db.add_history("m2", std::nullopt, "other", "ADD");
  db.add_history("m1", "likes tea", "likes coffee", "UPDATE", {.created_at = "t0", .updated_at = "t1"});
  db.add_history("m1", "likes coffee", std::nullopt, "DELETE", {.updated_at = "t2", .is_deleted = 1});

  const host::Json rows = db.get_history("m1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("event"), "ADD");
  EXPECT_TRUE(rows[0].at("old_memory").is_null());
  EXPECT_EQ(rows[0].at("role"), "user");
  EXPECT_EQ(rows[1].at("old_memory"), "likes tea");
  EXPECT_EQ(rows[1].at("new_memory"), "likes coffee");
  EXPECT_EQ(rows[2].at("is_deleted"), 1);
  // The ADD call left is_deleted out, so 0 is the default the manager gives, not null.
  EXPECT_EQ(rows[0].at("is_deleted"), 0);
  EXPECT_NE(rows[0].at("id"), rows[1].at("id"));
  EXPECT_EQ(db.db_path(), ":memory:");

  db.reset();
  EXPECT_TRUE(db.get_history("m1").empty());
}

TEST(SQLiteManager, FileDatabaseGetsItsDirectoriesAndWriteAheadLog) {
  test_support::TempDir dir;
  // Neither a nor b exists yet, so opening the database has to create both directories; SQLite
  // itself creates only the file.
  const std::string path = (dir.path() / "a" / "b" / "history.db").string();
  SQLiteManager db(path);
  db.add_history("m1", std::nullopt, "x", "ADD");
  EXPECT_EQ(db.db_path(), path);
  // The lines below use the raw connection rather than the manager's methods, so the test takes
  // the manager's lock itself.
  std::lock_guard lock(db._lock());
  const sqlite::Cursor mode = db.connection()->execute("PRAGMA journal_mode");
  EXPECT_EQ(sqlite::as_text(mode.begin()->at(0)), "wal");
  EXPECT_EQ(sqlite::as_int(db.connection()->execute("SELECT count(*) FROM history").begin()->at(0)), 1);
}

// Eight writers at once, on one manager and on eight managers of one file: every row lands
// once and none fails with "database is locked".
struct ConcurrencyCase {
  const char* name;
  bool shared_manager;
};

class SQLiteManagerConcurrentWriters : public ::testing::TestWithParam<ConcurrencyCase> {};

TEST_P(SQLiteManagerConcurrentWriters, AllRowsLand) {
  constexpr int WRITERS = 8;
  constexpr int ROWS_EACH = 40;
  test_support::TempDir dir;
  const std::string path = (dir.path() / "history.db").string();
  std::vector<std::shared_ptr<SQLiteManager>> managers;
  // With a shared manager the threads contend inside one object; with eight managers they meet at
  // the file's write lock.
  for (int i = 0; i < (GetParam().shared_manager ? 1 : WRITERS); ++i) {
    managers.push_back(std::make_shared<SQLiteManager>(path));
  }
  // Sized before any thread starts and indexed by writer, so each thread touches a slot of its own
  // and needs no lock.
  std::vector<std::exception_ptr> failures(WRITERS);
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    // w is copied because the loop changes it while threads run; the rest is captured by reference
    // and stays alive until the joins below.
    writers.emplace_back([&, w] {
      SQLiteManager& db = *managers[GetParam().shared_manager ? 0 : w];
      try {
        for (int i = 0; i < ROWS_EACH; ++i) {
          db.add_history("m" + std::to_string(w), std::nullopt, std::to_string(i), "ADD");
        }
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is carried to the
        // main thread and reported there.
        failures[w] = std::current_exception();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (const auto& failure : failures) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
      }
    }
  }
  // Each writer's rows, once each and in its order (concurrent rows share commits).
  for (int w = 0; w < WRITERS; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    // Reading through the first manager also shows, in the eight-manager case, that rows committed
    // by the other seven are visible to it.
    const host::Json rows = managers[0]->get_history("m" + std::to_string(w));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(ROWS_EACH));
    for (int i = 0; i < ROWS_EACH; ++i) EXPECT_EQ(rows[i].at("new_memory"), std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SQLiteManagerConcurrentWriters,
                         ::testing::Values(ConcurrencyCase{"OneManager", true}, ConcurrencyCase{"EightManagers", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// How SQLite runs `sql` on the manager's connection: the details of its query plan, joined.
std::string history_query_plan(SQLiteManager& db, const std::string& sql, const sqlite::Params& params) {
  std::lock_guard lock(db._lock());
  std::string plan;
  // Column 3 of SQLite's plan rows is the readable detail, such as a SEARCH or SCAN of a table.
  for (const sqlite::Row& step : db.connection()->execute("EXPLAIN QUERY PLAN " + sql, params)) {
    plan += sqlite::as_text(step.at(3)) + "; ";
  }
  return plan;
}

// A history file as an earlier version made it: the table alone, no index, two memories' rows.
void write_history_without_index(const std::string& path) {
  auto db = sqlite::connect(path, std::chrono::seconds(10));
  // The primary key indexes id alone, so in this file a lookup by memory_id has to scan the table
  // until an index is added.
  db->execute(
      "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
      "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
  const char* insert = "INSERT INTO history (id, memory_id, old_memory, new_memory, event, is_deleted) VALUES (?, ?, ?, ?, ?, 0)";
  db->execute(insert, {"h1", "m1", nullptr, "likes tea", "ADD"});
  db->execute(insert, {"h2", "m2", nullptr, "other", "ADD"});
  db->execute(insert, {"h3", "m1", "likes tea", "likes coffee", "UPDATE"});
  db->close();
}

// One memory's rows are found by its id, never by reading every memory's rows: a history of a
// million memories would otherwise read all of them for each memory asked about. Whatever way
// the history came to be, its earlier rows answered as they were.
struct HistoryIndexCase {
  const char* name;
  std::function<std::shared_ptr<SQLiteManager>(const std::string& path)> open;
  std::size_t m1_rows;  // rows of "m1" the history answers
};

class SQLiteManagerMemoryIndex : public ::testing::TestWithParam<HistoryIndexCase> {};

TEST_P(SQLiteManagerMemoryIndex, FindsOneMemorysRowsByItsId) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "history.db").string();
  const std::shared_ptr<SQLiteManager> db = GetParam().open(path);
  db->add_history("m1", std::nullopt, "likes jazz", "ADD");

  for (const std::string& sql : {std::string("SELECT id FROM history WHERE memory_id = ? ORDER BY rowid"),
                                 std::string("SELECT id FROM history WHERE memory_id IN (?, ?) LIMIT 1")}) {
    SCOPED_TRACE(sql);
    sqlite::Params params{"m1"};
    if (sql.find("IN (") != std::string::npos) params.emplace_back("m2");
    const std::string plan = history_query_plan(*db, sql, params);
    // SQLite writes USING INDEX or USING COVERING INDEX, so the two words are looked for apart;
    // SCAN would mean a pass over the whole table or index.
    EXPECT_NE(plan.find("USING"), std::string::npos) << plan;
    EXPECT_NE(plan.find("INDEX"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
  }
  const host::Json rows = db->get_history("m1");
  // The count includes the row added above: the earlier file gives 2 + 1 = 3, the other cases 1.
  ASSERT_EQ(rows.size(), GetParam().m1_rows);
  EXPECT_EQ(rows.back().at("new_memory"), "likes jazz");
  if (GetParam().m1_rows == 3) {
    EXPECT_EQ(rows[0].at("new_memory"), "likes tea");
    EXPECT_EQ(rows[1].at("new_memory"), "likes coffee");
  }
  EXPECT_TRUE(db->holds_history_of_any({"m1", "unknown"}));
  EXPECT_FALSE(db->holds_history_of_any({"unknown"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SQLiteManagerMemoryIndex,
    ::testing::Values(
        HistoryIndexCase{"NewFile", [](const std::string& path) { return std::make_shared<SQLiteManager>(path); }, 1},
        HistoryIndexCase{"InMemory", [](const std::string&) { return std::make_shared<SQLiteManager>(); }, 1},
        HistoryIndexCase{"EarlierVersionsFile",
                         [](const std::string& path) {
                           write_history_without_index(path);
                           return std::make_shared<SQLiteManager>(path);
                         },
                         3},
        HistoryIndexCase{"EmptiedByReset",
                         [](const std::string& path) {
                           auto db = std::make_shared<SQLiteManager>(path);
                           db->add_history("m1", std::nullopt, "gone", "ADD");
                           // The reset has to leave lookups by memory_id indexed, and the row it
                           // removes must not count towards the expected 1.
                           db->reset();
                           return db;
                         },
                         1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mem0
