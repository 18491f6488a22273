// A pass killed between a batch's writes and its COMMIT loses nothing: the batches before it
// stay, the killed batch is wholly absent, and the next pass ends where an unbroken one does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sqlite_history_support.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using testing_support::HistoryFile;
using testing_support::HistoryReader;
using testing_support::RecordingConnection;
using testing_support::utc;

const host::UtcTime STARTED_AT = utc(2026, 3, 10, 12);

// The whole observable state of a history file.
struct Snapshot {
  std::vector<std::string> history;
  std::map<std::string, std::string> lifecycle;
  std::map<std::string, std::string> state;

  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const HistoryReader& db) { return {db.history_ids(), db.lifecycle(), db.state()}; }

Mem0SQLiteHistoryRetentionStore store_on(std::shared_ptr<SQLiteConnection> conn, const std::string& path) {
  auto mutex = std::make_shared<std::mutex>();
  return Mem0SQLiteHistoryRetentionStore(
      {.connection = std::move(conn), .lock = std::make_shared<SQLiteConnectionLock>(mutex, *mutex), .database_path = path});
}

SQLiteHistoryRetentionRunResult pass_on(const std::string& path) {
  return store_on(sqlite::connect(path), path).run({.retention_days = 1, .run_started_at = STARTED_AT});
}

// Runs a pass in a child process that is killed just before its `kill_at`-th COMMIT.
// Returns the child's wait status.
int run_pass_killed_at_commit(const std::string& path, int kill_at) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Only a connection opened here: SQLite connections must not cross a fork.
    auto conn = std::make_shared<RecordingConnection>(path);
    int commits = 0;
    conn->set_hook([&](const std::string& operation, int) {
      if (operation == "commit()" && ++commits == kill_at) kill(getpid(), SIGKILL);
    });
    try {
      store_on(conn, path).run({.retention_days = 1, .run_started_at = STARTED_AT});
    } catch (...) {
      _exit(2);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

struct CrashCase {
  const char* name;
  int kill_at_commit;  // 1 set-up, 2-4 backfill batches, 5 completion mark, 6-8 deletion batches
  std::int64_t tracked_legacy_rows;  // lifecycle rows of legacy ids after the crash
  std::int64_t history_rows;         // history rows after the crash
  const char* cursor;
};

class SQLiteHistoryCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(SQLiteHistoryCrash, LosesNothingAndResumesToTheUnbrokenOutcome) {
  HistoryFile db;
  db.store()._ensure_lifecycle_support();
  db.insert_history(HistoryFile::ids(2500, 0, "old"));
  db.sql("UPDATE vesk_memory_history_lifecycle SET recorded_at = '2001-01-01T00:00:00.000000Z'");
  db.sql("DROP TRIGGER vesk_memory_history_lifecycle_after_insert");
  db.insert_history(HistoryFile::ids(2500, 0, "legacy"));
  db.store()._ensure_lifecycle_support();  // the trigger back, as an installed engine has it
  // No connection of this process may stay open across the fork; the copy is the reference.
  db.engine->close();
  test_support::TempDir copy_dir;
  const std::string copy = (copy_dir.path() / "copy.db").string();
  std::filesystem::copy_file(db.path, copy);

  const int status = run_pass_killed_at_commit(db.path, GetParam().kill_at_commit);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not killed; exit status " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  // Reopened after the crash: earlier batches kept, the killed batch absent.
  EXPECT_EQ(db.count("history"), GetParam().history_rows);
  EXPECT_EQ(sqlite::as_int(db.sql("SELECT count(*) FROM vesk_memory_history_lifecycle WHERE history_id LIKE 'legacy%'")
                               .fetchone()
                               ->at(0)),
            GetParam().tracked_legacy_rows);
  EXPECT_EQ(db.state().at("legacy_backfill_history_id_cursor"), GetParam().cursor);
  // Every lifecycle row still has its history row, or is one of the old rows' pairs.
  EXPECT_EQ(sqlite::as_int(db.sql("SELECT count(*) FROM vesk_memory_history_lifecycle l WHERE NOT EXISTS "
                                  "(SELECT 1 FROM history h WHERE h.id = l.history_id)")
                               .fetchone()
                               ->at(0)),
            0);

  pass_on(db.path);
  pass_on(copy);
  HistoryReader resumed{db.path};
  HistoryReader unbroken{copy};
  EXPECT_EQ(snapshot(resumed), snapshot(unbroken));
  EXPECT_EQ(resumed.count("history"), 2500);
  EXPECT_EQ(resumed.count("vesk_memory_history_lifecycle"), 2500) << "each history row has one lifecycle row";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SQLiteHistoryCrash,
    ::testing::Values(CrashCase{"SecondBackfillBatch", 3, 1000, 5000, "legacy000999"},
                    CrashCase{"SecondDeletionBatch", 7, 2500, 4000, "legacy002499"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk_memory::memory_maintenance
