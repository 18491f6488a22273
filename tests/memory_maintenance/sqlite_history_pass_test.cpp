/*
 * Runs whole retention passes on a real history file and checks their counts, their log line,
 * their locking and how they stop. A pass sets up the lifecycle tracking, gives untracked rows a
 * time, deletes rows older than the cutoff in batches, and finally reads the page figures. Tests
 * that care about the statements themselves give the store a recording connection on the same
 * file, opened after the data is prepared so that it holds the pass's work alone. Refused periods
 * and an early cancel must leave the file untouched.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "support/log_capture.hpp"
#include "sqlite_history_support.hpp"

namespace vesk_memory::memory_maintenance {
namespace sqlite_history_pass_test {
namespace {

using testing_support::HistoryFile;
using testing_support::RecordingConnection;
using testing_support::utc;

const std::string LOGGER = "vesk_memory.memory_maintenance.sqlite_history";

class SQLiteHistoryPass : public ::testing::Test {
 protected:
  // Rows that are old by their lifecycle time, plus legacy rows without one.
  void prepare(int old_rows, int legacy_rows) {
    // The order matters. The set-up installs the insert trigger, so the old rows get lifecycle
    // rows; the UPDATE has no WHERE and ages everything tracked so far; only then is the trigger
    // dropped, so the legacy rows go in untracked. The next set-up puts the trigger back.
    db.store()._ensure_lifecycle_support();
    db.insert_history(HistoryFile::ids(old_rows, 0, "old"));
    db.sql("UPDATE vesk_memory_history_lifecycle SET recorded_at = '2001-01-01T00:00:00.000000Z'");
    db.sql("DROP TRIGGER vesk_memory_history_lifecycle_after_insert");
    db.insert_history(HistoryFile::ids(legacy_rows, 0, "legacy"));
  }

  HistoryFile db;
  test_support::LogCapture logs{LOGGER};
};

// The counts follow from batches of 1000: 2500 old rows go as 1000, 1000 and 500, which is three
// batches, and 1200 legacy rows are backfilled as 1000 and 200, which is two.
TEST_F(SQLiteHistoryPass, CountsEveryBatchReadsThePageFiguresAndLogsOneLine) {
  prepare(2500, 1200);
  // A lifecycle row with no history row behind it. It is counted in its own field and does not
  // raise deleted_batches, which stays at 3.
  db.sql("INSERT INTO vesk_memory_history_lifecycle VALUES ('orphan', '2001-01-01T00:00:00.000000Z')");

  const SQLiteHistoryRetentionRunResult result =
      db.store().run({.retention_days = 1, .run_started_at = utc(2026, 3, 10, 12)});

  // Read after the pass with no write in between, so the figures must equal those the pass
  // reported.
  const std::int64_t page_count = sqlite::as_int(db.sql("PRAGMA page_count").fetchone()->at(0));
  const std::int64_t page_size = sqlite::as_int(db.sql("PRAGMA page_size").fetchone()->at(0));
  SQLiteHistoryRetentionRunResult expected{.backfilled_history_rows = 1200,
                                           .backfill_batches = 2,
                                           .deleted_history_rows = 2500,
                                           .deleted_orphaned_lifecycle_rows = 1,
                                           .deleted_batches = 3,
                                           .page_count = page_count,
                                           .page_size = page_size,
                                           .initialized_lifecycle = true,
                                           .skipped = false};
  EXPECT_EQ(result, expected);
  EXPECT_GT(page_count, 0);
  // The legacy rows carry the pass's start time and stay.
  EXPECT_EQ(db.count("history"), 1200);
  // One lifecycle row for each kept history row, which also shows that the orphan is gone.
  EXPECT_EQ(db.count("vesk_memory_history_lifecycle"), 1200);

  // The start of 2026-03-10 12:00 less one day gives the cutoff 2026-03-09T12:00:00, printed
  // without a fraction because its microseconds are zero.
  EXPECT_EQ(logs.texts(), std::vector<std::string>{
                              "mem0_sqlite_history_retention_finished database_path=" + db.path +
                              " cutoff=2026-03-09T12:00:00+00:00 backfilled_history_rows=1200 backfill_batches=2 "
                              "deleted_history_rows=2500 deleted_orphaned_lifecycle_rows=1 deleted_batches=3 "
                              "page_count=" + std::to_string(page_count) + " page_size=" + std::to_string(page_size)});
}

// Between two transactions the pass gives the engine's lock up and waits: the engine's own
// writes, made from another thread at every pause, get through while the pass runs (a pass
// that kept the lock would leave the writer waiting for good) and are kept.
TEST_F(SQLiteHistoryPass, TheEnginesWritesGetThroughAtEveryPauseAndAreKept) {
  prepare(2500, 1200);
  int pauses = 0;
  // Built by hand to supply its own pause, but on the engine's connection and lock, so the pass
  // and the engine's writes really compete for the same mutex.
  Mem0SQLiteHistoryRetentionStore store({.connection = db.engine->connection(),
                                         .lock = db.lock,
                                         .database_path = db.path,
                                         .pause = [&](std::chrono::nanoseconds) {
                                           // Raised before the thread starts, and the thread is
                                           // joined before the pause returns, so the counter needs
                                           // no lock and each row gets its own id, live-1 to
                                           // live-7.
                                           ++pauses;
                                           std::thread([&] {
                                             db.engine->add_history("live-" + std::to_string(pauses), std::nullopt,
                                                                    std::string("fact"), "ADD", {});
                                           }).join();
                                         }});
  const SQLiteHistoryRetentionRunResult result = store.run({.retention_days = 1});

  EXPECT_EQ(result.deleted_history_rows, 2500);
  // Two backfill and three deletion transactions, plus the one of each kind that found nothing.
  EXPECT_EQ(pauses, 7);
  // The live rows carry the current time, so none is past the one-day period: 1200 legacy rows and
  // 7 live ones make 1207.
  EXPECT_EQ(db.count("history"), 1200 + pauses);
}

// The last argument is 250 microseconds, which has to appear as the six digits .000250.
TEST_F(SQLiteHistoryPass, ACutoffWithMicrosecondsShowsThemInTheLine) {
  prepare(0, 0);
  db.store().run({.retention_days = 2, .run_started_at = utc(2026, 3, 10, 12, 0, 0, 250)});
  ASSERT_EQ(logs.texts().size(), 1u);
  EXPECT_NE(logs.texts()[0].find(" cutoff=2026-03-08T12:00:00.000250+00:00 "), std::string::npos) << logs.texts()[0];
}

TEST_F(SQLiteHistoryPass, NothingToDoMakesOneCallOfEachPhase) {
  prepare(0, 0);
  db.store().run({.retention_days = 1});  // marks the backfill complete
  // Opened only after the first run, so it records the second run by itself.
  auto conn = std::make_shared<RecordingConnection>(db.path);
  const SQLiteHistoryRetentionRunResult result = db.store(conn).run({.retention_days = 1});
  // The counters are summed to check them together; as counts they cannot cancel out, so a total
  // of 0 means that each is 0.
  EXPECT_EQ(result.backfill_batches + result.deleted_batches + result.backfilled_history_rows +
                result.deleted_history_rows + result.deleted_orphaned_lifecycle_rows,
            0);
  EXPECT_TRUE(result.initialized_lifecycle);
  EXPECT_GT(result.page_size, 0);
  const std::vector<std::string> ops = conn->operations();
  // With the backfill already marked complete the pass opens no transaction for it.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "BEGIN IMMEDIATE"), 2) << "set-up and one empty deletion";
  EXPECT_EQ(std::vector<std::string>(ops.end() - 2, ops.end()),
            (std::vector<std::string>{"PRAGMA page_count", "PRAGMA page_size"}));
}

struct PeriodCase {
  const char* name;
  int retention_days;
  host::UtcTime started_at;
  // Matched in full, not as a part of the message.
  const char* message;
  bool overflow;
};

class SQLiteHistoryPassPeriods : public ::testing::TestWithParam<PeriodCase> {};

// The period is checked before the lock is taken: the hook on the lock must not fire, no statement
// may reach the connection, and neither a log line nor a companion table may appear.
TEST_P(SQLiteHistoryPassPeriods, AreRefusedBeforeAnyStatement) {
  HistoryFile db;
  test_support::LogCapture logs{LOGGER};
  auto conn = std::make_shared<RecordingConnection>(db.path);
  bool locked = false;
  // An aliasing shared_ptr: it points at the engine's mutex but shares ownership of the engine, so
  // the mutex cannot go away while the lock holds it.
  auto lock = std::make_shared<testing_support::HookedLock>(std::shared_ptr<std::mutex>(db.engine, &db.engine->_lock()),
                                                            1, [&] { locked = true; });
  Mem0SQLiteHistoryRetentionStore store({.connection = conn, .lock = lock, .database_path = db.path});
  try {
    store.run({.retention_days = GetParam().retention_days, .run_started_at = GetParam().started_at});
    // FAIL returns from the test, so the checks after the try block are reached only through the
    // catch.
    FAIL() << "no error";
  } catch (const host::Exception& error) {
    EXPECT_EQ(error.class_name(), GetParam().overflow ? "OverflowError" : "ValueError");
    EXPECT_EQ(error.message(), GetParam().message);
  }
  EXPECT_FALSE(locked);
  EXPECT_TRUE(conn->operations().empty());
  EXPECT_TRUE(logs.texts().empty());
  EXPECT_TRUE(db.companion_objects().empty());
}

// BeforeYearOne takes two days from 0001-01-02 12:00 and lands before 0001-01-01, the earliest
// date accepted. Huge is the largest 32-bit int, millions of years in days, and must give the same
// error instead of wrapping round.
INSTANTIATE_TEST_SUITE_P(
    Cases, SQLiteHistoryPassPeriods,
    ::testing::Values(
        PeriodCase{"Zero", 0, utc(2026, 1, 1), "retention_days must be at least 1", false},
        PeriodCase{"Negative", -5, utc(2026, 1, 1), "retention_days must be at least 1", false},
        PeriodCase{"BeforeYearOne", 2, utc(1, 1, 2, 12), "date value out of range", true},
        PeriodCase{"Huge", 2147483647, utc(2026, 1, 1), "date value out of range", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The other side of the BeforeYearOne case: one day less than 0001-01-02 12:00 is 0001-01-01
// 12:00, still in range.
TEST(SQLiteHistoryPassEdges, ACutoffOnTheFirstDayIsAccepted) {
  HistoryFile db;
  const SQLiteHistoryRetentionRunResult result =
      db.store().run({.retention_days = 1, .run_started_at = utc(1, 1, 2, 12)});
  EXPECT_TRUE(result.initialized_lifecycle);
}

// Leaves out prepare(), so a companion object found afterwards could only come from this pass.
TEST_F(SQLiteHistoryPass, AFlagSetBeforeThePassStopsItBeforeTheSetUp) {
  SQLiteHistoryCancelFlag cancel_requested{true};
  auto conn = std::make_shared<RecordingConnection>(db.path);
  EXPECT_THROW(db.store(conn)._run_retention(1, std::nullopt, &cancel_requested),
               detail::AsyncSQLiteHistoryRetentionCancelled);
  EXPECT_TRUE(conn->operations().empty());
  EXPECT_TRUE(db.companion_objects().empty());
}

TEST_F(SQLiteHistoryPass, AFlagSetDuringABatchLetsItCommitAndStopsAtTheNextCheck) {
  prepare(1500, 0);
  SQLiteHistoryCancelFlag cancel_requested{false};
  auto conn = std::make_shared<RecordingConnection>(db.path);
  // Raises the flag from inside the first batch's delete. The flag is not looked at again until
  // that batch is committed, so 1000 of the 1500 rows are gone and 500 remain.
  conn->set_hook([&](const std::string& operation, int) {
    if (operation.starts_with("DELETE FROM history")) cancel_requested = true;
  });
  EXPECT_THROW(db.store(conn)._run_retention(1, std::nullopt, &cancel_requested),
               detail::AsyncSQLiteHistoryRetentionCancelled);
  EXPECT_EQ(db.count("history"), 500) << "the first batch stays committed, the second never starts";
}

}  // namespace
}  // namespace sqlite_history_pass_test
}  // namespace vesk_memory::memory_maintenance
