#include "mem0/memory/storage.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sqlite/connection.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace {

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
  EXPECT_EQ(rows[0].at("is_deleted"), 0);
  EXPECT_NE(rows[0].at("id"), rows[1].at("id"));
  EXPECT_EQ(db.db_path(), ":memory:");

  db.reset();
  EXPECT_TRUE(db.get_history("m1").empty());
}

TEST(SQLiteManager, FileDatabaseGetsItsDirectoriesAndWriteAheadLog) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "a" / "b" / "history.db").string();
  SQLiteManager db(path);
  db.add_history("m1", std::nullopt, "x", "ADD");
  EXPECT_EQ(db.db_path(), path);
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
  for (int i = 0; i < (GetParam().shared_manager ? 1 : WRITERS); ++i) {
    managers.push_back(std::make_shared<SQLiteManager>(path));
  }
  std::vector<std::exception_ptr> failures(WRITERS);
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      SQLiteManager& db = *managers[GetParam().shared_manager ? 0 : w];
      try {
        for (int i = 0; i < ROWS_EACH; ++i) {
          db.add_history("m" + std::to_string(w), std::nullopt, std::to_string(i), "ADD");
        }
      } catch (...) {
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
    const host::Json rows = managers[0]->get_history("m" + std::to_string(w));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(ROWS_EACH));
    for (int i = 0; i < ROWS_EACH; ++i) EXPECT_EQ(rows[i].at("new_memory"), std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SQLiteManagerConcurrentWriters,
                         ::testing::Values(ConcurrencyCase{"OneManager", true}, ConcurrencyCase{"EightManagers", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mem0
