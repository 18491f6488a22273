// The row work of a pass: one legacy-backfill batch, one deletion batch, and the fixed-width
// lifecycle time they write and compare.
#include <mutex>
#include <string>
#include <vector>

#include "host/time.hpp"
#include "sqlite/connection.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/store.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

const std::string UNTRACKED_HISTORY_SQL = "SELECT history.id FROM history WHERE NOT EXISTS (SELECT 1 FROM " +
                                          std::string(HISTORY_LIFECYCLE_TABLE) +
                                          " lifecycle WHERE lifecycle.history_id = history.id)";
const std::string AFTER_CURSOR_SQL = " AND history.id > ?";
const std::string UNTRACKED_ORDER_SQL = " ORDER BY history.id ASC LIMIT ?";
const std::string BACKFILL_INSERT_SQL =
    "INSERT OR IGNORE INTO " + std::string(HISTORY_LIFECYCLE_TABLE) + " (history_id, recorded_at) VALUES (?, ?)";
const std::string ELIGIBLE_HISTORY_SQL = "SELECT history_id FROM " + std::string(HISTORY_LIFECYCLE_TABLE) +
                                         " WHERE recorded_at <= ? ORDER BY recorded_at ASC, history_id ASC LIMIT ?";

const sqlite::SqlValue BATCH_LIMIT = static_cast<std::int64_t>(HISTORY_RETENTION_BATCH_SIZE);

// "?, ?, ?" for `count` identifiers.
std::string placeholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

std::vector<std::string> first_column_texts(sqlite::Cursor cursor) {
  std::vector<std::string> values;
  for (const sqlite::Row& row : cursor) values.push_back(sqlite::as_text(row.at(0)));
  return values;
}

}  // namespace

std::string _format_sqlite_timestamp(host::UtcTime value) { return host::format_iso_z(value, 6); }

std::vector<std::string> Mem0SQLiteHistoryRetentionStore::_select_untracked_history_rows() {
  const std::optional<sqlite::SqlValue> cursor = _get_lifecycle_state(BACKFILL_HISTORY_ID_CURSOR_STATE_KEY);
  std::string query = UNTRACKED_HISTORY_SQL;
  sqlite::Params parameters{BATCH_LIMIT};
  // Any stored cursor counts, the empty text included.
  if (cursor) {
    query += AFTER_CURSOR_SQL;
    parameters = {*cursor, BATCH_LIMIT};
  }
  query += UNTRACKED_ORDER_SQL;
  return first_column_texts(_connection->execute(query, parameters));
}

std::int64_t Mem0SQLiteHistoryRetentionStore::_backfill_one_batch(host::UtcTime started_at) {
  const std::string first_observed_at = _format_sqlite_timestamp(started_at);
  std::lock_guard guard(*_lock);
  const LockHeldTimer timer(_last_batch_held);
  if (_legacy_backfill_is_complete()) return 0;
  std::int64_t backfilled = 0;
  _in_write_transaction([&] {
    const std::vector<std::string> history_rows = _select_untracked_history_rows();
    if (history_rows.empty()) {
      _mark_legacy_backfill_complete();
      return;
    }
    std::vector<sqlite::Params> pairs;
    pairs.reserve(history_rows.size());
    for (const std::string& history_id : history_rows) pairs.push_back({history_id, first_observed_at});
    _connection->executemany(BACKFILL_INSERT_SQL, pairs);
    // The rows and the cursor past them commit together, so a resumed backfill never skips a
    // row it did not write.
    _set_lifecycle_state(BACKFILL_HISTORY_ID_CURSOR_STATE_KEY, history_rows.back());
    backfilled = static_cast<std::int64_t>(history_rows.size());
  });
  return backfilled;
}

std::vector<std::string> Mem0SQLiteHistoryRetentionStore::_select_eligible_history_ids(host::UtcTime cutoff) {
  return first_column_texts(_connection->execute(ELIGIBLE_HISTORY_SQL, {_format_sqlite_timestamp(cutoff), BATCH_LIMIT}));
}

std::optional<std::pair<std::int64_t, std::int64_t>> Mem0SQLiteHistoryRetentionStore::_delete_one_batch(
    host::UtcTime cutoff) {
  std::lock_guard guard(*_lock);
  const LockHeldTimer timer(_last_batch_held);
  std::optional<std::pair<std::int64_t, std::int64_t>> deleted;
  _in_write_transaction([&] {
    const std::vector<std::string> history_ids = _select_eligible_history_ids(cutoff);
    if (history_ids.empty()) return;
    const sqlite::Params parameters(history_ids.begin(), history_ids.end());
    const std::string in_list = placeholders(history_ids.size());
    // The delete trigger removes each deleted row's lifecycle row within this statement, and
    // SQLite's change count leaves trigger changes out: the second count holds orphans only.
    const std::int64_t history_rows =
        _connection->execute("DELETE FROM history WHERE id IN (" + in_list + ")", parameters).rowcount();
    const std::int64_t orphaned_rows =
        _connection
            ->execute("DELETE FROM " + std::string(HISTORY_LIFECYCLE_TABLE) + " WHERE history_id IN (" + in_list + ")",
                      parameters)
            .rowcount();
    // The pages the rows held go back to the system in the same commit (a file made before
    // incremental vacuum keeps them until its VACUUM: the pragma does nothing there).
    _connection->execute("PRAGMA incremental_vacuum");
    deleted.emplace(history_rows, orphaned_rows);
  });
  return deleted;
}

}  // namespace vesk_memory::memory_maintenance
