/*
 * Carries history rows from a caller to the store write they belong to, through a pointer kept per
 * thread, and holds them in an outbox table until they are moved. A store's write passes the
 * carried rows to write_rows, owed_rows reads back what one history is still due, and drop_rows or
 * clear_collection deletes them. history_params and history_record mirror each other, so their
 * column order must change together. No function here begins or commits a transaction; that is
 * left to the caller.
 */
#include "mem0/vector_stores/history_outbox.hpp"

#include <filesystem>
#include <system_error>
#include <unordered_set>

namespace mem0 {
namespace {

// One pointer per thread, so no lock is needed; work passed to another thread does not see it
// unless the pointer is handed along.
thread_local const CarriedHistory* carried_now = nullptr;

constexpr const char* OUTBOX_CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS history_outbox (id TEXT PRIMARY KEY, history TEXT NOT NULL, "
    "collection TEXT NOT NULL, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, created_at TEXT, "
    "updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)";
// OR IGNORE makes writing an id already in the outbox a no-op instead of a failed transaction.
// history and collection come first so that the values of history_params can follow unchanged.
constexpr const char* OUTBOX_INSERT_SQL =
    "INSERT OR IGNORE INTO history_outbox (history, collection, id, memory_id, old_memory, new_memory, event, "
    "created_at, updated_at, is_deleted, actor_id, role) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* OUTBOX_DROP_SQL = "DELETE FROM history_outbox WHERE id = ?";
constexpr const char* OUTBOX_CLEAR_SQL = "DELETE FROM history_outbox WHERE collection = ?";
constexpr const char* OUTBOX_EXISTS_SQL = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'history_outbox'";
// The columns stand in the order history_record reads them, and rowid gives the order of
// insertion, which the text key would not.
constexpr const char* OUTBOX_OWED_SQL =
    "SELECT id, memory_id, old_memory, new_memory, event, created_at, updated_at, is_deleted, actor_id, role "
    "FROM history_outbox WHERE history = ? ORDER BY rowid";

sqlite::SqlValue text_or_null(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

std::optional<std::string> optional_text(const sqlite::SqlValue& value) {
  if (sqlite::is_null(value)) return std::nullopt;
  return sqlite::as_text(value);
}

// count(*) answers one row even when nothing matches, so reading the first row is valid.
bool has_table(sqlite::Connection& db) { return sqlite::as_int(db.execute(OUTBOX_EXISTS_SQL).begin()->at(0)) != 0; }

}  // namespace

sqlite::Params history_params(const HistoryRecord& row) {
  return {row.id,
          row.memory_id,
          text_or_null(row.old_memory),
          text_or_null(row.new_memory),
          row.event,
          text_or_null(row.created_at),
          text_or_null(row.updated_at),
          row.is_deleted,
          text_or_null(row.actor_id),
          text_or_null(row.role)};
}

// A null memory_id or event becomes an empty text and a null is_deleted becomes 0; the other
// nullable columns stay empty optionals. With `first` = 2, the id is read from column 2 and the
// role from column 11.
HistoryRecord history_record(const sqlite::Row& row, std::size_t first) {
  const auto at = [&](std::size_t i) -> const sqlite::SqlValue& { return row.at(first + i); };
  return {.id = sqlite::as_text(at(0)),
          .memory_id = optional_text(at(1)).value_or(""),
          .old_memory = optional_text(at(2)),
          .new_memory = optional_text(at(3)),
          .event = optional_text(at(4)).value_or(""),
          .created_at = optional_text(at(5)),
          .updated_at = optional_text(at(6)),
          .is_deleted = sqlite::is_null(at(7)) ? 0 : sqlite::as_int(at(7)),
          .actor_id = optional_text(at(8)),
          .role = optional_text(at(9))};
}

// Only a reference to `rows` is kept, so the vector must outlive this object. _outer takes the
// previous pointer before the body replaces it.
CarriedHistory::CarriedHistory(const std::vector<HistoryRecord>& rows, std::string history)
    : _rows(rows), _history(std::move(history)), _outer(carried_now) {
  carried_now = this;
}

// Restoring the outer pointer is right only when objects go in reverse order of creation, on the
// thread that made them.
CarriedHistory::~CarriedHistory() { carried_now = _outer; }

const CarriedHistory* CarriedHistory::current() noexcept { return carried_now; }

std::string HistoryOutbox::history_key(const std::string& path) {
  std::error_code error;
  std::filesystem::path key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  if (error) return path;
  return key.string();
}

namespace history_outbox {

void ensure_table(sqlite::Connection& db) { db.execute(OUTBOX_CREATE_SQL); }

void write_rows(sqlite::Connection& db, const std::string& collection, const CarriedHistory& carried,
                const std::vector<std::string>& memory_ids) {
  // The set holds views into `memory_ids`, which must stay unchanged while it is used.
  const std::unordered_set<std::string_view> written(memory_ids.begin(), memory_ids.end());
  std::vector<sqlite::Params> params;
  for (const HistoryRecord& row : carried.rows()) {
    if (!written.contains(row.memory_id)) continue;
    // Two leading values and the ten of history_params fill the twelve placeholders of
    // OUTBOX_INSERT_SQL.
    sqlite::Params columns{carried.history(), collection};
    for (sqlite::SqlValue& value : history_params(row)) columns.push_back(std::move(value));
    params.push_back(std::move(columns));
  }
  if (!params.empty()) db.executemany(OUTBOX_INSERT_SQL, params);
}

void drop_rows(sqlite::Connection& db, const std::vector<std::string>& row_ids) {
  std::vector<sqlite::Params> params;
  params.reserve(row_ids.size());
  for (const std::string& id : row_ids) params.push_back({id});
  if (!params.empty()) db.executemany(OUTBOX_DROP_SQL, params);
}

void clear_collection(sqlite::Connection& db, const std::string& collection) {
  // The delete would fail on a file without the table, so its absence counts as nothing to clear.
  if (has_table(db)) db.execute(OUTBOX_CLEAR_SQL, {collection});
}

std::vector<HistoryRecord> owed_rows(sqlite::Connection& db, const std::string& history) {
  std::vector<HistoryRecord> rows;
  if (!has_table(db)) return rows;
  for (const sqlite::Row& row : db.execute(OUTBOX_OWED_SQL, {history})) rows.push_back(history_record(row));
  return rows;
}

}  // namespace history_outbox

}  // namespace mem0
