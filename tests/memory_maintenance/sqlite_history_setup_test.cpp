/*
 * Checks the set-up that adds lifecycle tracking to a history database: a table of recorded times
 * with an index, a state table, and triggers that follow inserts and deletes. The set-up runs in
 * one transaction and can be repeated; a stored version decides whether the triggers are dropped
 * and made again. The tests start from databases in different stages of set-up, then compare the
 * objects and state left behind and, through a recording connection, the statements that were run.
 * A failure part way must roll back everything the set-up created.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sqlite/errors.hpp"
#include "sqlite_history_support.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using testing_support::HistoryFile;
using testing_support::RecordingConnection;

// Kept in sorted order as "type:name", because the test compares it with the list read from the
// database element by element.
const std::vector<std::string> ALL_COMPANION_OBJECTS = {
    "index:vesk_memory_history_lifecycle_recorded_at",
    "table:vesk_memory_history_lifecycle",
    "table:vesk_memory_history_lifecycle_state",
    "trigger:vesk_memory_history_lifecycle_after_delete",
    "trigger:vesk_memory_history_lifecycle_after_insert",
};

// Compared character by character with the recorded statement, so a change of wording in the
// set-up has to be made here too. %f yields seconds with three decimals and the literal 000 pads
// them to six, as in 2026-03-10T12:00:00.250000Z; at a fixed width, text order is time order. The
// ON CONFLICT part lets an insert take over a lifecycle row left under the same id.
const std::string INSERT_TRIGGER_SQL =
    "CREATE TRIGGER IF NOT EXISTS vesk_memory_history_lifecycle_after_insert AFTER INSERT ON history BEGIN INSERT "
    "INTO vesk_memory_history_lifecycle (history_id, recorded_at) VALUES (NEW.id, "
    "strftime('%Y-%m-%dT%H:%M:%f000Z', 'now')) ON CONFLICT(history_id) DO UPDATE SET recorded_at = "
    "excluded.recorded_at; END";
const std::string DELETE_TRIGGER_SQL =
    "CREATE TRIGGER IF NOT EXISTS vesk_memory_history_lifecycle_after_delete AFTER DELETE ON history BEGIN DELETE "
    "FROM vesk_memory_history_lifecycle WHERE history_id = OLD.id; END";
// The table name is bound, so lookups of different tables are recorded as the same text. The
// expected sequences therefore show two equal entries.
const std::string TABLE_EXISTS_SQL = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?";
const std::string READ_STATE_SQL =
    "SELECT state_value FROM vesk_memory_history_lifecycle_state WHERE state_key = ?";
// The key is the table's primary key, so writing it again replaces the stored value instead of
// failing.
const std::string WRITE_STATE_SQL =
    "INSERT OR REPLACE INTO vesk_memory_history_lifecycle_state (state_key, state_value) VALUES (?, ?)";
// Also used to prepare the partly set-up databases below, so they start with the same table the
// set-up would make.
const std::string CREATE_LIFECYCLE_SQL =
    "CREATE TABLE IF NOT EXISTS vesk_memory_history_lifecycle (history_id TEXT PRIMARY KEY, recorded_at TEXT NOT NULL)";
// Led by recorded_at so that rows older than a cutoff lie next to each other; history_id follows,
// so the ids can be read from the index itself.
const std::string CREATE_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS vesk_memory_history_lifecycle_recorded_at ON vesk_memory_history_lifecycle "
    "(recorded_at, history_id)";
const std::string CREATE_STATE_SQL =
    "CREATE TABLE IF NOT EXISTS vesk_memory_history_lifecycle_state (state_key TEXT PRIMARY KEY, state_value TEXT "
    "NOT NULL)";

// The five states a database can be in before a set-up, and what the set-up leaves.
struct BeforeCase {
  const char* name;
  std::vector<std::string> prepare;  // statements run before the set-up
  // The complete content of the state table afterwards, so an unexpected extra key fails the case
  // too.
  std::map<std::string, std::string> state_after;
  // Whether the set-up dropped the insert trigger before creating it, as it does when the stored
  // version is not 1, even if no trigger exists yet.
  bool triggers_dropped;
};

class SQLiteHistorySetupStates : public ::testing::TestWithParam<BeforeCase> {};

TEST_P(SQLiteHistorySetupStates, LeaveTheSchemaInstalledWithTheExpectedState) {
  HistoryFile db;
  // Run through the fixture's own connection before the recording one is opened, so these
  // statements stay out of the recorded list.
  for (const std::string& statement : GetParam().prepare) db.sql(statement);
  auto conn = std::make_shared<RecordingConnection>(db.path);
  db.store(conn)._ensure_lifecycle_support();

  EXPECT_EQ(db.companion_objects(), ALL_COMPANION_OBJECTS);
  EXPECT_EQ(db.state(), GetParam().state_after);
  const std::vector<std::string> ops = conn->operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(),
                       "DROP TRIGGER IF EXISTS vesk_memory_history_lifecycle_after_insert"),
            GetParam().triggers_dropped ? 1 : 0);
  // The first and last operations frame the whole set-up, so its changes take effect together.
  EXPECT_EQ(ops.front(), "BEGIN IMMEDIATE");
  EXPECT_EQ(ops.back(), "commit()");
}

// The state with no legacy_backfill_status in it: the backfill of older rows is still to be done
// by a later pass.
const std::map<std::string, std::string> VERSION_ONLY = {{"lifecycle_trigger_schema_version", "1"}};

// A lifecycle table without a state table is taken as already backfilled and gets the status
// "complete". The cursor 'h5' must survive the set-up, or the record of how far the backfill got
// would be lost. At version 1 missing objects are simply created, with no drop first.
INSTANTIATE_TEST_SUITE_P(
    Cases, SQLiteHistorySetupStates,
    ::testing::Values(
        BeforeCase{"NoCompanionTables", {}, VERSION_ONLY, true},
        BeforeCase{"LifecycleTableWithoutStateTable",
                   {CREATE_LIFECYCLE_SQL},
                   {{"legacy_backfill_status", "complete"}, {"lifecycle_trigger_schema_version", "1"}},
                   true},
        BeforeCase{"BothTablesWithoutVersion",
                   {CREATE_LIFECYCLE_SQL, CREATE_STATE_SQL,
                    "INSERT INTO vesk_memory_history_lifecycle_state VALUES ('legacy_backfill_history_id_cursor', 'h5')"},
                   {{"legacy_backfill_history_id_cursor", "h5"}, {"lifecycle_trigger_schema_version", "1"}},
                   true},
        BeforeCase{"BothTablesAtVersionOneMissingIndexAndTriggers",
                   {CREATE_LIFECYCLE_SQL, CREATE_STATE_SQL,
                    "INSERT INTO vesk_memory_history_lifecycle_state VALUES ('lifecycle_trigger_schema_version', '1')"},
                   VERSION_ONLY,
                   false},
        BeforeCase{"StateTableWithoutLifecycleTable",
                   {CREATE_STATE_SQL,
                    "INSERT INTO vesk_memory_history_lifecycle_state VALUES ('legacy_backfill_status', 'complete')",
                    "INSERT INTO vesk_memory_history_lifecycle_state VALUES ('lifecycle_trigger_schema_version', '1')"},
                   {{"legacy_backfill_status", "complete"}, {"lifecycle_trigger_schema_version", "1"}},
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// The lookups come before the CREATE statements, which would otherwise hide whether the tables had
// been there. The second set-up runs the same list without the two drops and the version write, 10
// operations instead of 13, and its IF NOT EXISTS statements find everything in place.
TEST(SQLiteHistorySetup, FirstSetUpRunsTheStatementsAsWrittenAndTheSecondWritesNothing) {
  HistoryFile db;
  auto conn = std::make_shared<RecordingConnection>(db.path);
  Mem0SQLiteHistoryRetentionStore store = db.store(conn);

  store._ensure_lifecycle_support();
  EXPECT_EQ(conn->operations(),
            (std::vector<std::string>{
                "BEGIN IMMEDIATE", TABLE_EXISTS_SQL, TABLE_EXISTS_SQL, CREATE_LIFECYCLE_SQL, CREATE_INDEX_SQL,
                CREATE_STATE_SQL, READ_STATE_SQL,
                "DROP TRIGGER IF EXISTS vesk_memory_history_lifecycle_after_insert",
                "DROP TRIGGER IF EXISTS vesk_memory_history_lifecycle_after_delete", INSERT_TRIGGER_SQL,
                DELETE_TRIGGER_SQL, WRITE_STATE_SQL, "commit()"}));

  // Empties the record so that the next comparison sees the second set-up only.
  conn->clear();
  store._ensure_lifecycle_support();
  EXPECT_EQ(conn->operations(),
            (std::vector<std::string>{"BEGIN IMMEDIATE", TABLE_EXISTS_SQL, TABLE_EXISTS_SQL, CREATE_LIFECYCLE_SQL,
                                      CREATE_INDEX_SQL, CREATE_STATE_SQL, READ_STATE_SQL, INSERT_TRIGGER_SQL,
                                      DELETE_TRIGGER_SQL, "commit()"}));
  EXPECT_EQ(db.state(), VERSION_ONLY);
}

TEST(SQLiteHistorySetup, AStoredVersionOtherThanOneRecreatesTheTriggers) {
  // The version is compared for equality, so a higher number such as "2" leads to new triggers as
  // well.
  for (const std::string stored : {"2", ""}) {
    SCOPED_TRACE("stored version '" + stored + "'");
    HistoryFile db;
    db.store()._ensure_lifecycle_support();
    // An outdated trigger under the old version must be replaced, not kept.
    db.sql("DROP TRIGGER vesk_memory_history_lifecycle_after_insert");
    // It has the real trigger's name, so CREATE TRIGGER IF NOT EXISTS alone would leave it in
    // place; only the drop gets rid of it. It records nothing, which is what the check on h1 at
    // the end detects.
    db.sql("CREATE TRIGGER vesk_memory_history_lifecycle_after_insert AFTER INSERT ON history BEGIN SELECT 1; END");
    db.sql("UPDATE vesk_memory_history_lifecycle_state SET state_value = ? WHERE state_key = "
           "'lifecycle_trigger_schema_version'",
           {stored});

    db.store()._ensure_lifecycle_support();
    EXPECT_EQ(db.state(), VERSION_ONLY);
    db.insert_history({"h1"});
    EXPECT_EQ(db.lifecycle().count("h1"), 1u) << "the recreated trigger tracks new rows";
  }
}

TEST(SQLiteHistorySetup, TriggersTrackInsertsUpsertAndDeletes) {
  HistoryFile db;
  db.store()._ensure_lifecycle_support();
  db.insert_history({"h1", "h2"});
  std::map<std::string, std::string> rows = db.lifecycle();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& [id, recorded_at] : rows) {
    // 27 characters: 10 for the date, the T, 15 for a time with six decimals, and the Z.
    EXPECT_EQ(recorded_at.size(), 27u) << recorded_at;
    EXPECT_TRUE(recorded_at.ends_with("000Z")) << recorded_at;
    EXPECT_EQ(recorded_at[10], 'T');
  }

  // A re-inserted id replaces its lifecycle time and keeps one row.
  db.sql("UPDATE vesk_memory_history_lifecycle SET recorded_at = '2000-01-01T00:00:00.000000Z' WHERE history_id = 'h1'");
  // Brings about the conflict the upsert handles. The delete frees the id in history but its
  // trigger also removes the lifecycle row, so the next statement puts an old one back for the new
  // insert to run into.
  db.sql("DELETE FROM history WHERE id = 'h1'");
  db.sql("INSERT INTO vesk_memory_history_lifecycle VALUES ('h1', '2000-01-01T00:00:00.000000Z')");
  db.insert_history({"h1"});
  // Still h1 and h2 only: the insert updated the existing row for h1.
  EXPECT_EQ(db.count("vesk_memory_history_lifecycle"), 2);
  EXPECT_NE(db.lifecycle().at("h1"), "2000-01-01T00:00:00.000000Z");

  // A delete removes its lifecycle row; an orphan is left to retention.
  db.sql("INSERT INTO vesk_memory_history_lifecycle VALUES ('orphan', '2000-01-01T00:00:00.000000Z')");
  // The delete trigger matches on the deleted id alone, so the orphan beside it is not touched.
  db.sql("DELETE FROM history WHERE id = 'h2'");
  EXPECT_EQ(db.lifecycle().count("h2"), 0u);
  EXPECT_EQ(db.lifecycle().count("orphan"), 1u);
}

// SQLite refuses a trigger on a table that does not exist. The companion tables are created
// earlier in the same transaction, so it is the rollback that has to remove them.
TEST(SQLiteHistorySetup, WithoutAHistoryTableFailsAndLeavesNoCompanionTable) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "other.db").string();
  auto conn = std::make_shared<RecordingConnection>(path);
  // There is no engine here to own the mutex, so the test supplies one and hands it over as both
  // owner and lock target.
  auto lock_owner = std::make_shared<std::mutex>();
  Mem0SQLiteHistoryRetentionStore store({.connection = conn,
                                         .lock = std::make_shared<SQLiteConnectionLock>(lock_owner, *lock_owner),
                                         .database_path = path});
  EXPECT_THROW(store._ensure_lifecycle_support(), sqlite::OperationalError);
  // Has to be checked before the query below, which goes through the same recording connection.
  EXPECT_EQ(conn->operations().back(), "rollback()");
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_TRUE(conn->execute("SELECT name FROM sqlite_master").fetchall().empty());
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
