// The companion schema: tables, index, triggers and their state, and the shared transaction
// frame of every write the store makes.
#include <mutex>
#include <thread>
#include <string>

#include "sqlite/connection.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/store.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

const std::string TABLE_EXISTS_SQL = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?";
const std::string CREATE_LIFECYCLE_TABLE_SQL = "CREATE TABLE IF NOT EXISTS " + std::string(HISTORY_LIFECYCLE_TABLE) +
                                               " (history_id TEXT PRIMARY KEY, recorded_at TEXT NOT NULL)";
// Column order matters: the deletion batch filters on recorded_at and sorts by recorded_at, then
// history_id, so it can read its oldest ids straight from this index without a separate sort.
const std::string CREATE_LIFECYCLE_INDEX_SQL = "CREATE INDEX IF NOT EXISTS " + std::string(HISTORY_LIFECYCLE_INDEX) +
                                               " ON " + std::string(HISTORY_LIFECYCLE_TABLE) +
                                               " (recorded_at, history_id)";
const std::string CREATE_STATE_TABLE_SQL = "CREATE TABLE IF NOT EXISTS " + std::string(HISTORY_LIFECYCLE_STATE_TABLE) +
                                           " (state_key TEXT PRIMARY KEY, state_value TEXT NOT NULL)";
const std::string DROP_INSERT_TRIGGER_SQL = "DROP TRIGGER IF EXISTS " + std::string(HISTORY_LIFECYCLE_TRIGGER);
const std::string DROP_DELETE_TRIGGER_SQL = "DROP TRIGGER IF EXISTS " + std::string(HISTORY_LIFECYCLE_DELETE_TRIGGER);
// SQLite's %f yields seconds with three decimals, so the literal 000 pads them to six digits:
// 30.123 becomes 30.123000Z. Cutoffs are compared as text, which orders correctly only while both
// sides have the same width. On conflict the time is overwritten, so an id inserted again starts a
// new retention period.
const std::string CREATE_INSERT_TRIGGER_SQL =
    "CREATE TRIGGER IF NOT EXISTS " + std::string(HISTORY_LIFECYCLE_TRIGGER) +
    " AFTER INSERT ON history BEGIN INSERT INTO " + std::string(HISTORY_LIFECYCLE_TABLE) +
    " (history_id, recorded_at) VALUES (NEW.id, strftime('%Y-%m-%dT%H:%M:%f000Z', 'now')) "
    "ON CONFLICT(history_id) DO UPDATE SET recorded_at = excluded.recorded_at; END";
const std::string CREATE_DELETE_TRIGGER_SQL = "CREATE TRIGGER IF NOT EXISTS " +
                                              std::string(HISTORY_LIFECYCLE_DELETE_TRIGGER) +
                                              " AFTER DELETE ON history BEGIN DELETE FROM " +
                                              std::string(HISTORY_LIFECYCLE_TABLE) +
                                              " WHERE history_id = OLD.id; END";
const std::string READ_STATE_SQL =
    "SELECT state_value FROM " + std::string(HISTORY_LIFECYCLE_STATE_TABLE) + " WHERE state_key = ?";
const std::string WRITE_STATE_SQL = "INSERT OR REPLACE INTO " + std::string(HISTORY_LIFECYCLE_STATE_TABLE) +
                                    " (state_key, state_value) VALUES (?, ?)";

}  // namespace

// A null flag means the pass cannot be cancelled. The pass calls this before its setup and after
// each finished batch, so the exception leaves committed batches in place and interrupts no
// transaction.
void _raise_if_sqlite_history_retention_cancelled(const SQLiteHistoryCancelFlag* cancel_requested) {
  if (cancel_requested != nullptr && cancel_requested->load()) {
    throw detail::AsyncSQLiteHistoryRetentionCancelled();
  }
}

Mem0SQLiteHistoryRetentionStore::Mem0SQLiteHistoryRetentionStore(Options options)
    : _connection(std::move(options.connection)),
      _lock(std::move(options.lock)),
      _database_path(std::move(options.database_path)),
      _clock(options.clock),
      _open_connection(std::move(options.open_connection)),
      _pause(std::move(options.pause)),
      _async(std::make_shared<AsyncConnectionSlot>()) {
  // Every batch ends by calling _pause, and calling an empty std::function throws, so a blocking
  // sleep stands in when the options give none.
  if (!_pause) _pause = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

// The callers take _lock first, then enter here. An immediate begin claims SQLite's write lock
// before the body's first read, so the rows a body selects cannot be changed by another connection
// before it writes.
void Mem0SQLiteHistoryRetentionStore::_in_write_transaction(const std::function<void()>& body) {
  // A failed COMMIT (busy) keeps the transaction open; left open, it would hold the write lock and
  // swallow the engine's later writes on a shared connection: it is rolled back.
  sqlite::in_transaction(*_connection, SQLITE_BEGIN_IMMEDIATE_STATEMENT, body);
}

void Mem0SQLiteHistoryRetentionStore::_ensure_lifecycle_support() {
  std::lock_guard guard(*_lock);
  // Schema and state commit as one unit. If the lifecycle table were committed alone and the rest
  // failed, the next pass would find it without a state table and mark the backfill complete with
  // old rows still untracked.
  _in_write_transaction([this] {
    // Both tests before anything is created: they tell a fresh install from an older one.
    const bool lifecycle_table_existed = _table_exists(HISTORY_LIFECYCLE_TABLE);
    const bool state_table_existed = _table_exists(HISTORY_LIFECYCLE_STATE_TABLE);
    _connection->execute(CREATE_LIFECYCLE_TABLE_SQL);
    _connection->execute(CREATE_LIFECYCLE_INDEX_SQL);
    _connection->execute(CREATE_STATE_TABLE_SQL);
    // Comes after the state table is created, because the trigger version is read from it. The
    // triggers are in place before the first backfill batch, so rows inserted between batches are
    // tracked without it.
    _ensure_lifecycle_triggers();
    // Lifecycle rows without a state table predate the backfill: their history rows are
    // already tracked, so no legacy scan is owed.
    if (lifecycle_table_existed && !state_table_existed) _mark_legacy_backfill_complete();
  });
}

void Mem0SQLiteHistoryRetentionStore::_ensure_lifecycle_triggers() {
  // An absent version compares unequal to any text, so a new file takes the migration path too;
  // its drops then find nothing and do no harm.
  const bool requires_migration = _get_lifecycle_state(LIFECYCLE_TRIGGER_SCHEMA_VERSION_STATE_KEY) !=
                                  sqlite::SqlValue(std::string(LIFECYCLE_TRIGGER_SCHEMA_VERSION));
  // CREATE TRIGGER IF NOT EXISTS keeps an existing trigger whatever its body, so a changed
  // definition takes effect only if the old one is dropped first. Changing either trigger's SQL
  // therefore calls for a new schema version value.
  if (requires_migration) {
    _connection->execute(DROP_INSERT_TRIGGER_SQL);
    _connection->execute(DROP_DELETE_TRIGGER_SQL);
  }
  _connection->execute(CREATE_INSERT_TRIGGER_SQL);
  _connection->execute(CREATE_DELETE_TRIGGER_SQL);
  if (requires_migration) {
    _set_lifecycle_state(LIFECYCLE_TRIGGER_SCHEMA_VERSION_STATE_KEY, LIFECYCLE_TRIGGER_SCHEMA_VERSION);
  }
}

bool Mem0SQLiteHistoryRetentionStore::_table_exists(std::string_view table_name) {
  return _connection->execute(TABLE_EXISTS_SQL, {std::string(table_name)}).fetchone().has_value();
}

// An absent key gives nullopt, while a stored empty text is a value. The backfill query depends on
// that difference to decide whether it has a cursor.
std::optional<sqlite::SqlValue> Mem0SQLiteHistoryRetentionStore::_get_lifecycle_state(std::string_view state_key) {
  std::optional<sqlite::Row> row = _connection->execute(READ_STATE_SQL, {std::string(state_key)}).fetchone();
  if (!row) return std::nullopt;
  return row->at(0);
}

// Opens no transaction itself, so the value commits or rolls back with the caller's other writes.
// The primary key on state_key makes the replace keep one row per key.
void Mem0SQLiteHistoryRetentionStore::_set_lifecycle_state(std::string_view state_key,
                                                           std::string_view state_value) {
  _connection->execute(WRITE_STATE_SQL, {std::string(state_key), std::string(state_value)});
}

// A missing status compares unequal and so counts as not complete.
bool Mem0SQLiteHistoryRetentionStore::_legacy_backfill_is_complete() {
  return _get_lifecycle_state(BACKFILL_STATUS_STATE_KEY) == sqlite::SqlValue(std::string(BACKFILL_COMPLETE_STATE_VALUE));
}

// Once this is stored, _backfill_one_batch returns 0 before opening a transaction, so later passes
// go straight to deletion.
void Mem0SQLiteHistoryRetentionStore::_mark_legacy_backfill_complete() {
  _set_lifecycle_state(BACKFILL_STATUS_STATE_KEY, BACKFILL_COMPLETE_STATE_VALUE);
}

}  // namespace vesk_memory::memory_maintenance
