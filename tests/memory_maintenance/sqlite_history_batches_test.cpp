/*
 * Runs the backfill and deletion batches of the SQLite history store one at a time against a real
 * database file and checks what each leaves behind. The lifecycle support has to be set up first;
 * after that, a history row inserted while the trigger exists is tracked at once, and one inserted
 * while it is dropped stays untracked, as legacy rows are. Tests then overwrite recorded_at with
 * SQL to make rows old, run a batch and read the tables back. Where the statements themselves
 * matter, a recording connection lists them or throws at a chosen one.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sqlite/errors.hpp"
#include "sqlite_history_support.hpp"

namespace vesk_memory::memory_maintenance {
namespace sqlite_history_batches_test {
namespace {

using testing_support::HistoryFile;
using testing_support::RecordingConnection;
using testing_support::utc;

// The state row that holds the last history id the backfill has dealt with, and so the place where
// the next batch starts.
const std::string CURSOR_KEY = "legacy_backfill_history_id_cursor";

struct FormatCase {
  const char* name;
  host::UtcTime value;
  const char* text;
};

class SQLiteHistoryTimestamps : public ::testing::TestWithParam<FormatCase> {};

// Times are stored as text, so comparing them gives the order in time only if each part is padded
// to a fixed width. Hence year 33 is written 0033 and a whole second keeps its six zeros.
TEST_P(SQLiteHistoryTimestamps, AreFixedWidthUtcTexts) {
  EXPECT_EQ(_format_sqlite_timestamp(GetParam().value), GetParam().text);
  // Guards the table of expected texts itself: 10 for the date, 8 for the time, 6 for the fraction
  // and 3 for T, the dot and Z make 27.
  EXPECT_EQ(std::string(GetParam().text).size(), 27u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SQLiteHistoryTimestamps,
    ::testing::Values(FormatCase{"Microseconds", utc(2024, 3, 5, 7, 8, 9, 1), "2024-03-05T07:08:09.000001Z"},
                    FormatCase{"WholeSecond", utc(2024, 3, 5, 10), "2024-03-05T10:00:00.000000Z"},
                    FormatCase{"EarlyYear", utc(33, 1, 2), "0033-01-02T00:00:00.000000Z"}),
    [](const auto& info) { return std::string(info.param.name); });

class SQLiteHistoryBatches : public ::testing::Test {
 protected:
  void SetUp() override { store._ensure_lifecycle_support(); }

  // Replaces the times the trigger gave on insert, so that rows can be made old without waiting.
  void set_all_recorded_at(const std::string& text) {
    db.sql("UPDATE vesk_memory_history_lifecycle SET recorded_at = ?", {text});
  }

  // Must stay before store, which is built from it.
  HistoryFile db;
  Mem0SQLiteHistoryRetentionStore store = db.store();
  const host::UtcTime started_at = utc(2026, 3, 10, 12);
};

// The ids run from h000000 to h002499, and a batch takes at most 1000. The cursor ends on the last
// id of each batch, so the first one stops at h000999.
TEST_F(SQLiteHistoryBatches, LegacyRowsAreBackfilledInBatchesBehindAMovingCursor) {
  db.sql("DROP TRIGGER vesk_memory_history_lifecycle_after_insert");  // rows from before the triggers
  db.insert_history(HistoryFile::ids(2500));

  EXPECT_EQ(store._backfill_one_batch(started_at), 1000);
  EXPECT_EQ(db.state().at(CURSOR_KEY), "h000999");
  EXPECT_EQ(store._backfill_one_batch(started_at), 1000);
  EXPECT_EQ(db.state().at(CURSOR_KEY), "h001999");
  EXPECT_EQ(store._backfill_one_batch(started_at), 500);
  EXPECT_EQ(db.state().at(CURSOR_KEY), "h002499");
  // The batch of 500 was short but does not end the backfill. Only the next one, which finds no
  // row, writes the status, and it leaves the cursor where it was.
  EXPECT_EQ(db.state().count("legacy_backfill_status"), 0u);

  EXPECT_EQ(store._backfill_one_batch(started_at), 0);
  EXPECT_EQ(db.state().at("legacy_backfill_status"), "complete");
  EXPECT_EQ(db.state().at(CURSOR_KEY), "h002499");

  const std::map<std::string, std::string> rows = db.lifecycle();
  ASSERT_EQ(rows.size(), 2500u);
  // Legacy rows get the start time of the run, as their real age is not known here, so their
  // retention period counts from the backfill.
  for (const auto& [id, recorded_at] : rows) ASSERT_EQ(recorded_at, "2026-03-10T12:00:00.000000Z") << id;

  // Complete: no transaction at all.
  auto conn = std::make_shared<RecordingConnection>(db.path);
  // A new store on a new connection, so completion must come from the database and not from
  // memory. One lookup answers it.
  EXPECT_EQ(db.store(conn)._backfill_one_batch(started_at), 0);
  EXPECT_EQ(conn->operations(), std::vector<std::string>{"SELECT state_value FROM "
                                                         "vesk_memory_history_lifecycle_state WHERE state_key = ?"});
}

TEST_F(SQLiteHistoryBatches, RowsBelowTheCursorAreNotRescannedAndAnEmptyCursorStillCounts) {
  db.sql("DROP TRIGGER vesk_memory_history_lifecycle_after_insert");
  db.insert_history({"a", "b", "c"});
  db.sql("INSERT INTO vesk_memory_history_lifecycle_state VALUES (?, 'b')", {CURSOR_KEY});
  // Only "c" lies above the cursor. "a" has no lifecycle row either, but is passed over because
  // the cursor decides where the search begins.
  EXPECT_EQ(store._backfill_one_batch(started_at), 1);
  EXPECT_EQ(db.lifecycle().count("c"), 1u);
  EXPECT_EQ(db.lifecycle().count("a"), 0u);

  // "" sorts below every id, so all untracked rows qualify, but the condition is sent.
  db.sql("UPDATE vesk_memory_history_lifecycle_state SET state_value = '' WHERE state_key = ?", {CURSOR_KEY});
  auto conn = std::make_shared<RecordingConnection>(db.path);
  EXPECT_EQ(db.store(conn)._backfill_one_batch(started_at), 2);
  // The result alone could not tell an empty cursor from a missing one, since both would match "a"
  // and "b". The fourth operation is therefore checked for the id condition.
  EXPECT_EQ(conn->operations().at(3),
            "SELECT history.id FROM history WHERE NOT EXISTS (SELECT 1 FROM vesk_memory_history_lifecycle lifecycle "
            "WHERE lifecycle.history_id = history.id) AND history.id > ? ORDER BY history.id ASC LIMIT ?");
}

// The two later times differ by one microsecond: the row exactly at the cutoff goes and the one
// just after it stays.
TEST_F(SQLiteHistoryBatches, DeletionTakesTheOldestRowsUpToAnInclusiveCutoff) {
  db.insert_history({"at-cutoff", "after-cutoff", "old"});
  const host::UtcTime cutoff = utc(2026, 3, 9, 12);
  db.sql("UPDATE vesk_memory_history_lifecycle SET recorded_at = CASE history_id "
         "WHEN 'at-cutoff' THEN '2026-03-09T12:00:00.000000Z' "
         "WHEN 'after-cutoff' THEN '2026-03-09T12:00:00.000001Z' "
         "ELSE '2001-01-01T00:00:00.000000Z' END");

  // The pair holds deleted history rows first and removed orphans second. When nothing is due the
  // result is nullopt, not a pair of zeros.
  EXPECT_EQ(store._delete_one_batch(cutoff), std::make_optional(std::pair<std::int64_t, std::int64_t>(2, 0)));
  EXPECT_EQ(db.history_ids(), std::vector<std::string>{"after-cutoff"});
  EXPECT_EQ(db.count("vesk_memory_history_lifecycle"), 1);
  EXPECT_EQ(store._delete_one_batch(cutoff), std::nullopt);
}

// One row more than a batch holds, all with the same time, so the id alone decides which row is
// left: h001000, the largest.
TEST_F(SQLiteHistoryBatches, EqualTimesAreTakenBySmallestIdsFirst) {
  db.insert_history(HistoryFile::ids(1001));
  set_all_recorded_at("2001-01-01T00:00:00.000000Z");

  EXPECT_EQ(store._delete_one_batch(started_at)->first, 1000);
  EXPECT_EQ(db.history_ids(), std::vector<std::string>{"h001000"});
  EXPECT_EQ(store._delete_one_batch(started_at)->first, 1);
  EXPECT_EQ(store._delete_one_batch(started_at), std::nullopt);
}

TEST_F(SQLiteHistoryBatches, OrphanedLifecycleRowsAreRemovedAndCountedApart) {
  db.insert_history({"h1", "h2"});
  db.sql("INSERT INTO vesk_memory_history_lifecycle VALUES ('gone', '2001-01-01T00:00:00.000000Z')");
  set_all_recorded_at("2001-01-01T00:00:00.000000Z");

  // Three lifecycle rows go, but "gone" had no history row, so it counts only as an orphan and
  // does not raise the first number.
  EXPECT_EQ(store._delete_one_batch(started_at), std::make_optional(std::pair<std::int64_t, std::int64_t>(2, 1)));
  EXPECT_EQ(db.count("vesk_memory_history_lifecycle"), 0);
  EXPECT_EQ(db.count("history"), 0);
}

// A failure anywhere between BEGIN and a successful COMMIT leaves the database and the
// connection as before: nothing written, no transaction left open.
struct FailureCase {
  const char* name;
  // Matched as a prefix of the operation text, so it must be long enough to tell the two DELETE
  // statements apart.
  const char* failing_operation;
  bool deletion;  // else a backfill batch
};

class SQLiteHistoryBatchFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SQLiteHistoryBatchFailures, RollBackAndPropagateTheSameError) {
  HistoryFile db;
  // The steps leave one row of each kind: "legacy" is inserted while the trigger is dropped and
  // stays untracked, "old" is tracked and dated 2001. A backfill batch then has exactly one row to
  // work on.
  db.store()._ensure_lifecycle_support();
  db.sql("DROP TRIGGER vesk_memory_history_lifecycle_after_insert");
  db.insert_history({"legacy"});
  db.store()._ensure_lifecycle_support();  // puts the trigger back
  db.insert_history({"old"});
  db.sql("UPDATE vesk_memory_history_lifecycle SET recorded_at = '2001-01-01T00:00:00.000000Z'");
  // Gives "legacy" a time in 2001 too, so that both rows are due and the deletion has real work to
  // undo.
  if (GetParam().deletion) db.store()._backfill_one_batch(utc(2001, 1, 1));
  const auto lifecycle_before = db.lifecycle();
  const auto state_before = db.state();

  auto conn = std::make_shared<RecordingConnection>(db.path);
  const std::string failing = GetParam().failing_operation;
  conn->set_hook([&](const std::string& operation, int) {
    if (operation.starts_with(failing)) throw sqlite::OperationalError("database is locked", SQLITE_BUSY);
  });
  Mem0SQLiteHistoryRetentionStore store = db.store(conn);
  try {
    if (GetParam().deletion) {
      store._delete_one_batch(utc(2026, 1, 1));
    } else {
      store._backfill_one_batch(utc(2026, 1, 1));
    }
    // Reached only if the batch swallowed the error, which would otherwise look like success.
    FAIL() << "no error";
  } catch (const sqlite::OperationalError& error) {
    EXPECT_EQ(error.message(), "database is locked");
  }
  // The rollback must be the last operation, also when commit itself failed, since the transaction
  // is still open then.
  EXPECT_EQ(conn->operations().back(), "rollback()");
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(db.lifecycle(), lifecycle_before);
  EXPECT_EQ(db.state(), state_before);
  EXPECT_EQ(db.history_ids(), (std::vector<std::string>{"legacy", "old"}));

  // The connection writes again at once: nothing holds the write lock.
  conn->set_hook(nullptr);
  // The trigger fires for this insert, so the lifecycle row below shows that the write and its
  // tracking both work on the same connection.
  conn->execute("INSERT INTO history (id) VALUES ('later')");
  EXPECT_EQ(db.lifecycle().count("later"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SQLiteHistoryBatchFailures,
    ::testing::Values(FailureCase{"BackfillInsert", "INSERT OR IGNORE", false},
                    FailureCase{"BackfillCursorWrite", "INSERT OR REPLACE", false},
                    FailureCase{"BackfillCommit", "commit()", false},
                    FailureCase{"DeleteHistory", "DELETE FROM history", true},
                    FailureCase{"DeleteOrphans", "DELETE FROM vesk_memory_history_lifecycle", true},
                    FailureCase{"DeleteCommit", "commit()", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sqlite_history_batches_test
}  // namespace vesk_memory::memory_maintenance
