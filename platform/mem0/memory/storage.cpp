#include "mem0/memory/storage.hpp"

#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>

#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/uuid.hpp"
#include "mem0/memory/detail.hpp"
#include "mem0/utils/files.hpp"
#include "sqlite/connection.hpp"
#include "sqlite/errors.hpp"
#include "sqlite/log_checkpoints.hpp"
#include "vesk_core/logging.hpp"

namespace mem0 {
namespace {

constexpr const char* CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, "
    "new_memory TEXT, event TEXT, created_at TEXT, updated_at TEXT, is_deleted INTEGER, "
    "actor_id TEXT, role TEXT)";
// A memory's rows found by its id: without it, each read of one memory's history (and each
// check for any of some memories' rows) walks every memory's rows, a cost that grows with the
// history. A file of an earlier version gets it when next opened (one pass over its rows).
constexpr const char* CREATE_HISTORY_BY_MEMORY_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS history_by_memory_id ON history (memory_id)";
// A row already there (moved from a store's outbox before) is left as it is.
constexpr const char* INSERT_SQL =
    "INSERT OR IGNORE INTO history (id, memory_id, old_memory, new_memory, event, created_at, updated_at, "
    "is_deleted, actor_id, role) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* SELECT_SQL =
    "SELECT id, memory_id, old_memory, new_memory, event, created_at, updated_at, is_deleted, "
    "actor_id, role, rowid FROM history WHERE memory_id = ? ORDER BY rowid";
// The held file's rows in the order written, each after its rowid.
constexpr const char* HELD_SELECT_SQL =
    "SELECT rowid, id, memory_id, old_memory, new_memory, event, created_at, updated_at, is_deleted, actor_id, role "
    "FROM history ORDER BY rowid LIMIT ?";
// Rows moved from the held file per transaction: a write waits for no more than one such move.
constexpr std::int64_t HELD_MOVE_BATCH = 1000;
constexpr const char* HELD_DELETE_SQL = "DELETE FROM history WHERE rowid <= ?";
constexpr const char* COLUMNS[] = {"id",         "memory_id",  "old_memory", "new_memory", "event",
                                   "created_at", "updated_at", "is_deleted", "actor_id",   "role"};

constexpr std::size_t HISTORY_EVENT_COLUMN = 4;
constexpr std::size_t HISTORY_IS_DELETED_COLUMN = 7;
constexpr std::size_t HISTORY_ROWID_COLUMN = std::size(COLUMNS);

// The fault of a history row read from the file, against what a write makes of one: texts of
// UTF-8 (or null), is_deleted an integer (or null), an id, a memory id and one of the events.
std::optional<std::string> history_row_fault(const sqlite::Row& row) {
  for (std::size_t i = 0; i < std::size(COLUMNS); ++i) {
    const sqlite::SqlValue& value = row[i];
    const std::string column = COLUMNS[i];
    if (std::holds_alternative<std::nullptr_t>(value)) {
      if (i <= HISTORY_EVENT_COLUMN && i != 2 && i != 3) return "its " + column + " is null";
      continue;
    }
    if (i == HISTORY_IS_DELETED_COLUMN) {
      if (!std::holds_alternative<std::int64_t>(value)) return "its " + column + " is not an integer";
      continue;
    }
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) {
      return "its " + column + " is " + (std::holds_alternative<sqlite::Blob>(value) ? "raw bytes" : "a number") +
             ", not a text";
    }
    if (!host::is_valid_utf8(*text)) return "its " + column + " is not UTF-8";
  }
  const std::string& event = std::get<std::string>(row[HISTORY_EVENT_COLUMN]);
  if (event != "ADD" && event != "UPDATE" && event != "DELETE") {
    return "an event that is none of ADD, UPDATE and DELETE";
  }
  return std::nullopt;
}

// A history row's name in a warning: its id when that is a text, else its place in the table.
std::string history_row_name(const sqlite::Row& row) {
  const auto* id = std::get_if<std::string>(&row[0]);
  if (id != nullptr && host::is_valid_utf8(*id)) return *id;
  return "rowid " + std::to_string(std::get<std::int64_t>(row[HISTORY_ROWID_COLUMN]));
}

host::Json to_json(const sqlite::SqlValue& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return *n;
  if (const auto* x = std::get_if<double>(&value)) return *x;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return nullptr;
}

}  // namespace

SQLiteManager::SQLiteManager(std::string db_path) : _db_path(std::move(db_path)) {
  const bool in_memory = _db_path == ":memory:";
  if (!in_memory) detail::create_parent_directories(_db_path);
  try {
    _open(in_memory);
  } catch (const sqlite::OperationalError& error) {
    // SQLite's words ("file is not a database") name no file: the host learns which one.
    if (in_memory) throw;
    throw detail::naming_file(error, _db_path, "history_db_path");
  }
}

void SQLiteManager::_open(bool in_memory) {
  _connection = sqlite::connect(_db_path, BUSY_TIMEOUT);
  // Before the first write (the log's switch writes the header): another program's data stays
  // as it was.
  if (!in_memory) {
    detail::refuse_foreign_database(*_connection, _db_path, "history_db_path");
    detail::refuse_damaged_database(*_connection, _db_path, "history_db_path");
    detail::warn_stopped_restore(_db_path, "history_db_path");
  }
  // A new file gives the pages of deleted rows back when asked (history retention runs
  // "PRAGMA incremental_vacuum"), so its size follows the rows it keeps. Settable only before the
  // first table: a file that has one keeps its setting (retention moves it over by one VACUUM).
  if (!in_memory && sqlite::as_int(_connection->execute("SELECT count(*) FROM sqlite_master").fetchone().value().at(0)) == 0) {
    _connection->execute("PRAGMA auto_vacuum=INCREMENTAL");
  }
  // WAL lets readers run beside a writer; with the busy timeout, writers queue up. A commit is
  // durable once in the log, which outlives the process; the log reaches the disk at checkpoints.
  if (!in_memory && sqlite::use_write_ahead_log(*_connection) == "wal") {
    _checkpoints = std::make_unique<sqlite::LogCheckpoints>(*_connection, _db_path);
    _reads_beside_writes = true;
  }
  _create_table();
  // Rows a process killed while the history was held left beside it come in first.
  std::error_code missing;
  if (!in_memory && std::filesystem::exists(held_path(_db_path), missing)) {
    _held_owed = true;
    std::lock_guard lock(_mutex);
    _try_move_held_rows();
  }
}

SQLiteManager::~SQLiteManager() = default;

std::string SQLiteManager::held_path(const std::string& db_path) { return db_path + "-held"; }

void SQLiteManager::_create_table() {
  _connection->execute(CREATE_SQL);
  _connection->execute(CREATE_HISTORY_BY_MEMORY_INDEX_SQL);
}

struct SQLiteManager::QueuedRow {
  const std::vector<sqlite::Params>* rows;
  std::exception_ptr failure;
  bool answered = false;
};

void SQLiteManager::add_history(const std::string& memory_id, const std::optional<std::string>& old_memory,
                                const std::optional<std::string>& new_memory, const std::string& event,
                                const HistoryFields& fields) {
  add_history_rows({history_row(memory_id, old_memory, new_memory, event, fields)});
}

HistoryRecord SQLiteManager::history_row(const std::string& memory_id, const std::optional<std::string>& old_memory,
                                         const std::optional<std::string>& new_memory, const std::string& event,
                                         const HistoryFields& fields) {
  return {.id = host::uuid4(),
          .memory_id = memory_id,
          .old_memory = old_memory,
          .new_memory = new_memory,
          .event = event,
          .created_at = fields.created_at,
          .updated_at = fields.updated_at,
          .is_deleted = fields.is_deleted,
          .actor_id = fields.actor_id,
          .role = fields.role};
}

void SQLiteManager::add_history_rows(const std::vector<HistoryRecord>& rows) {
  if (rows.empty()) return;
  std::vector<sqlite::Params> params;
  params.reserve(rows.size());
  for (const HistoryRecord& row : rows) params.push_back(history_params(row));
  // Rows that arrive while a commit runs share the next one (group commit).
  QueuedRow mine{.rows = &params};
  _rows.submit(mine, [this] { _write_queued(); });
}

void SQLiteManager::_write_queued() {
  std::lock_guard route(_commit_route);
  if (_held.load()) {
    std::vector<QueuedRow*> batch;
    {
      std::lock_guard held(_held_mutex);
      batch = _rows.take();
      _commit_to_held_file(batch);
    }
    _rows.answer(batch);
    if (_draining.load()) _drain_one_batch();
    return;
  }
  std::lock_guard lock(_mutex);
  const std::vector<QueuedRow*> batch = _rows.take();
  // Rows held while the file was busy go in before any written after them.
  if (_held_owed.load()) _try_move_held_rows();
  _commit_to_history(batch);
  _rows.answer(batch);
}

void SQLiteManager::_commit_to_history(const std::vector<QueuedRow*>& batch) {
  try {
    if (batch.size() == 1 && batch.front()->rows->size() == 1) {
      // A row alone commits by itself: one statement rather than three.
      _connection->execute(INSERT_SQL, batch.front()->rows->front());
    } else {
      sqlite::in_transaction(*_connection, "BEGIN IMMEDIATE", [&] {
        for (const QueuedRow* queued : batch) _connection->executemany(INSERT_SQL, *queued->rows);
      });
    }
    ++_row_commits;
    if (_checkpoints) _checkpoints->committed();
  } catch (...) {
    // Every row of the commit fails with what stopped it, out of memory included: none was written.
    for (QueuedRow* queued : batch) queued->failure = std::current_exception();
  }
}

void SQLiteManager::_commit_to_held_file(const std::vector<QueuedRow*>& batch) {
  try {
    _open_held_file();
    _held_owed = true;
    sqlite::in_transaction(*_held_file, "BEGIN IMMEDIATE", [&] {
      for (const QueuedRow* queued : batch) _held_file->executemany(INSERT_SQL, *queued->rows);
    });
  } catch (...) {
    for (QueuedRow* queued : batch) queued->failure = std::current_exception();
  }
}

void SQLiteManager::_open_held_file() {
  if (_held_file) return;
  // Durable as the history's own rows are (a write-ahead log, flushed at its checkpoints): a
  // flush per commit would wait, on a file system that orders its writes, for the pages the work
  // beside it is writing.
  std::shared_ptr<sqlite::Connection> held = sqlite::connect(held_path(_db_path), BUSY_TIMEOUT);
  (void)sqlite::use_write_ahead_log(*held);
  // For the same reason its log is emptied after each move, never by a commit's checkpoint.
  held->execute("PRAGMA wal_autocheckpoint=0");
  held->execute(CREATE_SQL);
  _held_file = std::move(held);
}

std::int64_t SQLiteManager::_move_held_rows() {
  std::vector<sqlite::Params> rows;
  std::int64_t last = 0;
  {
    std::lock_guard held(_held_mutex);
    _open_held_file();
    for (const sqlite::Row& row : _held_file->execute(HELD_SELECT_SQL, {HELD_MOVE_BATCH})) {
      last = sqlite::as_int(row.at(0));
      rows.push_back(history_params(history_record(row, 1)));
    }
  }
  if (rows.empty()) return 0;
  // Written once however often moved: a row already in the history is left as it is.
  sqlite::in_transaction(*_connection, "BEGIN IMMEDIATE", [&] { _connection->executemany(INSERT_SQL, rows); });
  ++_row_commits;
  if (_checkpoints) _checkpoints->committed();
  std::lock_guard held(_held_mutex);
  _held_file->execute(HELD_DELETE_SQL, {last});
  return static_cast<std::int64_t>(rows.size());
}

void SQLiteManager::_try_move_held_rows() {
  try {
    while (_move_held_rows() == HELD_MOVE_BATCH) {
    }
    _held_owed = false;
    std::lock_guard held(_held_mutex);
    (void)_held_file->execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone();
  } catch (const host::Exception& error) {
    if (_held_owed.load()) {
      // The rows stay held, durable; the next commit moves them.
      detail::engine_logger().warning(
          "History rows written while the history %s was held wait in %s: moving them failed with %s; the next "
          "write moves them",
          _db_path, held_path(_db_path), host::error_repr(error));
    }
  }
}

void SQLiteManager::holding_writes(const std::function<void()>& work) {
  if (_db_path == ":memory:") {
    std::lock_guard lock(_mutex);
    work();
    return;
  }
  {
    std::lock_guard held(_held_mutex);
    _open_held_file();
  }
  {
    // Commits that chose the history before end before the lock is taken; later ones go to the
    // held file, so none waits for `work`.
    std::lock_guard route(_commit_route);
    ++_holding;
    _held = true;
  }
  std::lock_guard lock(_mutex);
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  // The rows held when `work` ended go in a batch at a time while later writes are still held
  // aside. Counting first keeps a writer faster than the move from holding the pass without end.
  try {
    std::int64_t owed = 0;
    {
      std::lock_guard held(_held_mutex);
      owed = _held_row_count();
    }
    while (owed > 0) {
      const std::int64_t moved = _move_held_rows();
      if (moved < HELD_MOVE_BATCH) break;
      owed -= moved;
    }
  } catch (const host::Exception&) {
    // Tried again below or by the writes that follow; what fails there is told.
  }
  {
    std::lock_guard route(_commit_route);
    if (--_holding == 0) {
      // No commit runs now. A rest of about a batch goes at once; a writer that outpaced the move
      // left more, which the writes that follow move a batch each, still held aside until none is
      // left: so a write waits for one batch's move at most, however fast they came.
      std::int64_t left = HELD_MOVE_BATCH + 1;
      try {
        std::lock_guard held(_held_mutex);
        left = _held_row_count();
      } catch (const host::Exception&) {
      }
      if (left <= HELD_MOVE_BATCH) {
        _held = false;
        _draining = false;
        _try_move_held_rows();
      } else {
        _draining = true;
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

std::int64_t SQLiteManager::_held_row_count() {
  return sqlite::as_int(_held_file->execute("SELECT count(*) FROM history").fetchone().value().at(0));
}

void SQLiteManager::_drain_one_batch() {
  // A pass or other work holding the history keeps the rows held: the next write tries again.
  std::unique_lock lock(_mutex, std::try_to_lock);
  if (!lock.owns_lock() || _holding.load() > 0) return;
  try {
    if (_move_held_rows() < HELD_MOVE_BATCH) {
      // The last of them (no commit runs meanwhile): writes go to the history again.
      _held = false;
      _draining = false;
      _held_owed = false;
      std::lock_guard held(_held_mutex);
      (void)_held_file->execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone();
    }
  } catch (const host::Exception& error) {
    detail::engine_logger().warning(
        "History rows written while the history %s was held wait in %s: moving them failed with %s; the next "
        "write moves them",
        _db_path, held_path(_db_path), host::error_repr(error));
  }
}

std::size_t SQLiteManager::queued_rows() const { return _rows.queued(); }

std::uint64_t SQLiteManager::row_commits() const { return _row_commits.load(); }

std::vector<sqlite::Row> SQLiteManager::_read(const std::string& sql, const sqlite::Params& params) {
  if (!_reads_beside_writes) {
    std::lock_guard lock(_mutex);
    return _connection->execute(sql, params).fetchall();
  }
  // The held file first: a row moved from it meanwhile is then found in the history too, and
  // answered once; a row written after the read began may be left out.
  std::vector<sqlite::Row> held;
  if (_held_owed.load()) {
    std::lock_guard lock(_held_mutex);
    if (_held_file) held = _held_file->execute(sql, params).fetchall();
  }
  std::vector<sqlite::Row> rows;
  {
    std::lock_guard lock(_reader_mutex);
    if (!_reader) {
      if (_connection->is_closed()) return _connection->execute(sql, params).fetchall();  // raises as closed
      _reader = sqlite::connect(_db_path, BUSY_TIMEOUT);
      _reader->execute("PRAGMA query_only=1");
    }
    rows = _reader->execute(sql, params).fetchall();
  }
  if (held.empty()) return rows;
  std::unordered_set<std::string> seen;
  for (const sqlite::Row& row : rows)
    if (const auto* id = std::get_if<std::string>(&row.at(0))) seen.insert(*id);
  for (sqlite::Row& row : held) {
    const auto* id = std::get_if<std::string>(&row.at(0));
    if (id == nullptr || seen.insert(*id).second) rows.push_back(std::move(row));
  }
  return rows;
}

host::Json SQLiteManager::get_history(const std::string& memory_id) {
  host::Json rows = host::Json::array();
  for (const sqlite::Row& row : _read(SELECT_SQL, {memory_id})) {
    // A row no write makes (edited or damaged in the file) is set aside, never answered as it is.
    if (const std::optional<std::string> fault = history_row_fault(row)) {
      static const auto logger = vesk_core::LoggerManager().get_logger("mem0.memory.storage");
      logger->warning("memory_history_row_set_aside file=%s row_id=%s memory_id=%s fault=%s cause=the row is "
                      "not one a write makes and is left out of the history",
                      _db_path, history_row_name(row), memory_id, *fault);
      continue;
    }
    host::Json entry = host::Json::object();
    for (std::size_t i = 0; i < std::size(COLUMNS); ++i) entry[COLUMNS[i]] = to_json(row[i]);
    rows.push_back(std::move(entry));
  }
  return rows;
}

bool SQLiteManager::holds_history_of_any(const std::vector<std::string>& memory_ids) {
  if (memory_ids.empty()) return false;
  std::string sql = "SELECT id FROM history WHERE memory_id IN (";
  sqlite::Params params;
  for (const std::string& id : memory_ids) {
    sql += params.empty() ? "?" : ", ?";
    params.emplace_back(id);
  }
  sql += ") LIMIT 1";
  return !_read(sql, params).empty();
}

void SQLiteManager::reset() {
  std::lock_guard route(_commit_route);
  std::lock_guard lock(_mutex);
  _connection->execute("DROP TABLE IF EXISTS history");
  _create_table();
  // Rows still held belong to the history emptied.
  if (_held_owed.load()) {
    std::lock_guard held(_held_mutex);
    _open_held_file();
    _held_file->execute("DELETE FROM history");
    _held_owed = false;
    if (_draining.load()) {
      _draining = false;
      _held = false;
    }
  }
}

void SQLiteManager::close() {
  std::lock_guard lock(_mutex);
  _checkpoints.reset();  // first: the manager's own connection is the last to close
  {
    std::lock_guard reader(_reader_mutex);
    if (_reader) _reader->close();
  }
  _connection->close();
  std::lock_guard held(_held_mutex);
  if (_held_file) _held_file->close();
}

}  // namespace mem0
