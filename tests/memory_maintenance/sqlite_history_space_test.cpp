// What retention leaves of a history file: a backlog is deleted a batch at a time with the
// write-ahead log checkpointed between batches, so the log stays small whatever the backlog; the
// pages of deleted rows go back to the system, so the file's size follows the rows it keeps (a
// file made before that is moved over once, losing nothing); and one pass at a time runs on a
// file within a process, whatever name reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "sqlite_history_support.hpp"

namespace vesk_memory::memory_maintenance {
namespace sqlite_history_space_test {
namespace {

namespace fs = std::filesystem;
using testing_support::Gate;
using testing_support::HistoryFile;
using testing_support::HistoryReader;

constexpr int SPACE_TEST_BACKLOG = 20'000;
// A history row's text: rows of a few hundred bytes, as the engine's memories are.
const std::string SPACE_TEST_TEXT(400, 'x');

std::int64_t space_test_integer(const HistoryReader& db, const std::string& sql) {
  return sqlite::as_int(db.sql(sql).fetchone()->at(0));
}

std::uintmax_t space_test_size(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

// `count` rows from `first` on, through `connection`, in one transaction; their lifecycle time
// set long past when `old`.
void space_test_rows(sqlite::Connection& connection, int first, int count, bool old) {
  connection.execute("BEGIN");
  std::vector<sqlite::Params> rows;
  for (int i = first; i < first + count; ++i) {
    rows.push_back({"h" + std::to_string(i), std::string("m"), SPACE_TEST_TEXT + std::to_string(i), std::string("ADD")});
  }
  connection.executemany("INSERT INTO history (id, memory_id, old_memory, event) VALUES (?, ?, ?, ?)", rows);
  if (old) {
    connection.execute("UPDATE vesk_memory_history_lifecycle SET recorded_at = '2001-01-01T00:00:00.000000Z' "
                       "WHERE history_id IN (SELECT id FROM history WHERE CAST(substr(id, 2) AS INTEGER) >= " +
                       std::to_string(first) + ")");
  }
  connection.execute("COMMIT");
}

// A pass over a backlog of 20,000 old rows beside 500 kept ones: the log, measured after every
// batch, stays under 4 MB although the rows deleted took about 9 MB, and the file shrinks to
// about what the kept rows need.
TEST(SQLiteHistorySpace, ABacklogIsDeletedWithTheLogBoundedAndTheFileShrinks) {
  HistoryFile db;
  EXPECT_EQ(space_test_integer(db, "PRAGMA auto_vacuum"), SQLITE_INCREMENTAL_VACUUM) << "a new file gives space back";
  db.store()._ensure_lifecycle_support();
  {
    std::lock_guard guard(db.engine->_lock());
    space_test_rows(*db.engine->connection(), 0, SPACE_TEST_BACKLOG, true);
    space_test_rows(*db.engine->connection(), SPACE_TEST_BACKLOG, 500, false);
    db.engine->connection()->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::uintmax_t file_before = space_test_size(db.path);
  std::uintmax_t log_peak = 0;
  Mem0SQLiteHistoryRetentionStore store({.connection = db.engine->connection(),
                                         .lock = db.lock,
                                         .database_path = db.path,
                                         .pause = [&](std::chrono::nanoseconds) {
                                           log_peak = std::max(log_peak, space_test_size(db.path + "-wal"));
                                         }});
  const SQLiteHistoryRetentionRunResult result = store.run({.retention_days = 1});

  EXPECT_EQ(result.deleted_history_rows, SPACE_TEST_BACKLOG);
  EXPECT_EQ(db.count("history"), 500);
  log_peak = std::max(log_peak, space_test_size(db.path + "-wal"));
  EXPECT_GT(file_before, 8'000'000u);
  EXPECT_LT(log_peak, 4'000'000u) << "file before: " << file_before;
  EXPECT_LT(space_test_size(db.path), file_before / 10) << "the freed pages are given back";
  EXPECT_EQ(space_test_integer(db, "PRAGMA freelist_count"), 0);
}

// A history file made before files gave their space back (auto_vacuum off) is moved over by
// the pass's one VACUUM: every kept row as it was, the file shrunk, the setting on from then on.
TEST(SQLiteHistorySpace, AnEarlierFileIsMovedToIncrementalVacuumWithoutLoss) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "history.db").string();
  {
    // The engine's table, made as an earlier version made it: auto_vacuum off.
    auto earlier = sqlite::connect(path, std::chrono::seconds(5));
    earlier->execute("PRAGMA journal_mode=WAL");
    earlier->execute(
        "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
        "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
    earlier->close();
  }
  auto engine = std::make_shared<mem0::SQLiteManager>(path);
  auto lock = std::make_shared<SQLiteConnectionLock>(engine);
  const HistoryReader reader(path);
  EXPECT_EQ(space_test_integer(reader, "PRAGMA auto_vacuum"), 0);
  Mem0SQLiteHistoryRetentionStore store({.connection = engine->connection(), .lock = lock, .database_path = path,
                                         .pause = [](std::chrono::nanoseconds) {}});
  store._ensure_lifecycle_support();
  {
    std::lock_guard guard(engine->_lock());
    space_test_rows(*engine->connection(), 0, 5'000, true);
    space_test_rows(*engine->connection(), 5'000, 300, false);
    engine->connection()->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string kept_sql = "SELECT group_concat(id || ':' || old_memory, ',') FROM (SELECT * FROM history "
                               "WHERE CAST(substr(id, 2) AS INTEGER) >= 5000 ORDER BY id)";
  const std::string kept_before = sqlite::as_text(reader.sql(kept_sql).fetchone()->at(0));
  const std::uintmax_t file_before = space_test_size(path);

  EXPECT_EQ(store.run({.retention_days = 1}).deleted_history_rows, 5'000);

  EXPECT_EQ(space_test_integer(reader, "PRAGMA auto_vacuum"), SQLITE_INCREMENTAL_VACUUM);
  EXPECT_EQ(sqlite::as_text(reader.sql(kept_sql).fetchone()->at(0)), kept_before);
  EXPECT_EQ(reader.count("history"), 300);
  EXPECT_EQ(reader.sql("PRAGMA integrity_check").fetchone()->at(0), sqlite::SqlValue(std::string("ok")));
  EXPECT_LT(space_test_size(path), file_before / 5);
}

// An earlier history file as an earlier version made the engine's table: auto_vacuum off.
void space_test_earlier_file(const std::string& path) {
  auto earlier = sqlite::connect(path, std::chrono::seconds(5));
  earlier->execute("PRAGMA journal_mode=WAL");
  earlier->execute(
      "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
      "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
  earlier->close();
}

std::vector<std::string> space_test_texts(mem0::SQLiteManager& engine, const std::string& memory_id) {
  std::vector<std::string> texts;
  for (const host::Json& row : engine.get_history(memory_id)) texts.push_back(row.value("new_memory", ""));
  return texts;
}

// How long the migration's VACUUM waits for the engine's writes before it goes on: reached only
// when a write is kept waiting by the VACUUM, which then fails the test instead of hanging it.
constexpr std::chrono::seconds SPACE_TEST_WRITE_WAIT{30};

// The engine writes while retention migrates an earlier file: the pass's VACUUM holds the file,
// and each history write made meanwhile is answered before that VACUUM ends (the VACUUM does not
// start until they are); every row is in the history after the pass, in the order written, none
// left aside, and a write after the pass lands in the history as before.
TEST(SQLiteHistorySpace, AnEarlierFilesMigrationKeepsNoHistoryWriteWaiting) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "history.db").string();
  space_test_earlier_file(path);
  auto engine = std::make_shared<mem0::SQLiteManager>(path);
  auto lock = std::make_shared<SQLiteConnectionLock>(engine);
  auto worker = std::make_shared<testing_support::RecordingConnection>(path);
  Mem0SQLiteHistoryRetentionStore store(
      {.connection = worker, .lock = lock, .database_path = path, .pause = [](std::chrono::nanoseconds) {}});
  store._ensure_lifecycle_support();
  {
    std::lock_guard guard(engine->_lock());
    space_test_rows(*engine->connection(), 0, 2'000, true);
    space_test_rows(*engine->connection(), 2'000, 300, false);
  }

  Gate vacuum_started;
  Gate written;
  bool written_while_held = false;
  worker->set_hook([&](const std::string& operation, int) {
    if (operation != "VACUUM") return;
    vacuum_started.open();
    written_while_held = written.wait_for(SPACE_TEST_WRITE_WAIT);
  });
  const std::vector<std::string> texts = {"written while held 1", "written while held 2", "written while held 3"};
  std::thread writer([&] {
    if (!vacuum_started.wait_for(SPACE_TEST_WRITE_WAIT)) return;
    for (const std::string& text : texts) engine->add_history("m-held", std::nullopt, text, "ADD");
    written.open();
  });
  const SQLiteHistoryRetentionRunResult result = store.run({.retention_days = 1});
  writer.join();

  EXPECT_EQ(result.deleted_history_rows, 2'000);
  EXPECT_TRUE(vacuum_started.is_open()) << "the earlier file was migrated";
  EXPECT_TRUE(written_while_held) << "a history write waited for the migration";
  EXPECT_EQ(space_test_texts(*engine, "m-held"), texts);
  EXPECT_EQ(space_test_integer(HistoryReader(path), "PRAGMA auto_vacuum"), SQLITE_INCREMENTAL_VACUUM);
  EXPECT_EQ(HistoryReader(mem0::SQLiteManager::held_path(path)).count("history"), 0) << "nothing left aside";
  engine->add_history("m-after", std::nullopt, "written after", "ADD");
  EXPECT_EQ(space_test_texts(*engine, "m-after"), std::vector<std::string>{"written after"});
  EXPECT_EQ(HistoryReader(path).count("history"), 300 + 3 + 1);
}

// Rows a process killed during a migration left in the held file come into the history when it
// is next opened, in the order written, and leave the held file.
TEST(SQLiteHistorySpace, RowsAKilledProcessLeftHeldComeInWhenTheHistoryOpens) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "history.db").string();
  {
    mem0::SQLiteManager first(path);
    first.add_history("m1", std::nullopt, "written before", "ADD");
  }
  {
    auto held = sqlite::connect(mem0::SQLiteManager::held_path(path), std::chrono::seconds(5));
    held->execute(
        "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
        "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
    held->execute("INSERT INTO history (id, memory_id, new_memory, event) VALUES ('r2', 'm1', 'held 1', 'UPDATE')");
    held->execute("INSERT INTO history (id, memory_id, new_memory, event) VALUES ('r1', 'm1', 'held 2', 'UPDATE')");
    held->close();
  }
  mem0::SQLiteManager reopened(path);
  EXPECT_EQ(space_test_texts(reopened, "m1"), (std::vector<std::string>{"written before", "held 1", "held 2"}));
  EXPECT_EQ(HistoryReader(mem0::SQLiteManager::held_path(path)).count("history"), 0);
}

// While one pass runs on a file, a second pass of the process on the same file, named through a
// link, is skipped with a warning line; once the first has ended, the next pass runs.
TEST(SQLiteHistorySpace, ASecondPassOnTheSameFileIsSkippedWhateverItsName) {
  HistoryFile db;
  db.store()._ensure_lifecycle_support();
  {
    std::lock_guard guard(db.engine->_lock());
    space_test_rows(*db.engine->connection(), 0, 1'500, true);
  }
  const std::string link = (fs::path(db.path).parent_path() / "other-name.db").string();
  fs::create_symlink(db.path, link);
  test_support::LogCapture logs{"vesk_memory.memory_maintenance.sqlite_history"};

  Gate first_paused;
  Gate let_first_go;
  Mem0SQLiteHistoryRetentionStore first({.connection = db.engine->connection(),
                                         .lock = db.lock,
                                         .database_path = db.path,
                                         .pause = [&](std::chrono::nanoseconds) {
                                           first_paused.open();
                                           let_first_go.wait();
                                         }});
  SQLiteHistoryRetentionRunResult first_result;
  std::thread running([&] { first_result = first.run({.retention_days = 1}); });
  first_paused.wait();

  Mem0SQLiteHistoryRetentionStore second({.connection = db.engine->connection(), .lock = db.lock, .database_path = link});
  const SQLiteHistoryRetentionRunResult skipped = second.run({.retention_days = 1});
  EXPECT_TRUE(skipped.skipped);
  EXPECT_EQ(skipped.deleted_history_rows, 0);
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"mem0_sqlite_history_retention_skipped reason=pass_running "
                                                   "database_path=" + link});

  let_first_go.open();
  running.join();
  EXPECT_FALSE(first_result.skipped);
  EXPECT_EQ(first_result.deleted_history_rows, 1'500);
  const SQLiteHistoryRetentionRunResult after = second.run({.retention_days = 1});
  EXPECT_FALSE(after.skipped);
}

}  // namespace
}  // namespace sqlite_history_space_test
}  // namespace vesk_memory::memory_maintenance
