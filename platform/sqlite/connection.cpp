#include "sqlite/connection.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "host/errors.hpp"
#include "sqlite/errors.hpp"

namespace sqlite {
namespace {

constexpr std::string_view CLOSED_MESSAGE = "Cannot operate on a closed database.";

[[noreturn]] void translate(const SQLite::Exception& error) {
  const int code = error.getExtendedErrorCode() >= 0 ? error.getExtendedErrorCode() : SQLITE_ERROR;
  raise_for_code(code == 0 ? SQLITE_ERROR : code, error.what());
}

void bind_all(sqlite3* db, sqlite3_stmt* statement, const Params& params) {
  const int expected = statement == nullptr ? 0 : sqlite3_bind_parameter_count(statement);
  if (static_cast<std::size_t>(expected) != params.size()) {
    throw ProgrammingError("Incorrect number of bindings supplied. The current statement uses " +
                               std::to_string(expected) + ", and there are " +
                               std::to_string(params.size()) + " supplied.",
                           SQLITE_RANGE);
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    // SQLITE_STATIC: the values outlive the run, and the cache clears the bindings after it.
    const int result = std::visit(
        [&](const auto& value) {
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return sqlite3_bind_null(statement, index);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return sqlite3_bind_int64(statement, index, value);
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(statement, index, value);
          } else if constexpr (std::is_same_v<V, std::string>) {
            return sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else if (value.empty()) {
            // An empty vector may have no data pointer, which SQLite would bind as NULL.
            return sqlite3_bind_zeroblob(statement, index, 0);
          } else {
            return sqlite3_bind_blob64(statement, index, value.data(), value.size(), SQLITE_STATIC);
          }
        },
        params[i]);
    if (result != SQLITE_OK) raise_last_error(db, result);
  }
}

SqlValue column_value(sqlite3_stmt* statement, int index) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(statement, index));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, index);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, index));
      return size == 0 ? Blob{} : Blob(data, data + size);
    }
    default:
      return nullptr;
  }
}

// Runs `statement` to its end, appending its rows to `rows` when given.
void step_to_end(sqlite3* db, sqlite3_stmt* statement, std::vector<Row>* rows) {
  if (statement == nullptr) return;  // a text without a statement runs nothing
  for (;;) {
    const int result = sqlite3_step(statement);
    if (result == SQLITE_DONE) return;
    if (result != SQLITE_ROW) raise_last_error(db, result);
    if (rows == nullptr) continue;
    // Read per row: a statement SQLite prepared again after a schema change may have more
    // or fewer columns than when it was first prepared.
    const int columns = sqlite3_column_count(statement);
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) row.push_back(column_value(statement, i));
    rows->push_back(std::move(row));
  }
}

// A double-quoted name that matches no column would otherwise be read as a text constant, so
// a misspelt or missing column silently compares, sorts or stores as text. Off for statements
// and DDL alike. A stored schema still loads with such constants in its tables (SQLite reads
// stored schemas with the legacy rule), but a view or trigger body holding one fails when used.
void refuse_double_quoted_strings(sqlite3* db) {
  for (const int option : {SQLITE_DBCONFIG_DQS_DML, SQLITE_DBCONFIG_DQS_DDL}) {
    const int result = sqlite3_db_config(db, option, 0, static_cast<int*>(nullptr));
    if (result != SQLITE_OK) raise_last_error(db, result);
  }
}

[[noreturn]] void wrong_kind(std::string_view expected) {
  throw host::TypeError("expected an SQLite " + std::string(expected) + " value");
}

}  // namespace

std::int64_t as_int(const SqlValue& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return *n;
  wrong_kind("INTEGER");
}

double as_float(const SqlValue& value) {
  if (const auto* x = std::get_if<double>(&value)) return *x;
  if (const auto* n = std::get_if<std::int64_t>(&value)) return static_cast<double>(*n);
  wrong_kind("REAL");
}

const std::string& as_text(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  wrong_kind("TEXT");
}

const Blob& as_blob(const SqlValue& value) {
  if (const auto* blob = std::get_if<Blob>(&value)) return *blob;
  wrong_kind("BLOB");
}

bool is_null(const SqlValue& value) noexcept { return std::holds_alternative<std::nullptr_t>(value); }

namespace {

// The column's kind, checked against the one the reader expects.
void expect_kind(sqlite3_stmt* statement, int column, int kind, std::string_view name) {
  if (sqlite3_column_type(statement, column) != kind) wrong_kind(name);
}

}  // namespace

std::int64_t RowView::integer(int column) const {
  expect_kind(_statement, column, SQLITE_INTEGER, "INTEGER");
  return sqlite3_column_int64(_statement, column);
}

std::string_view RowView::text(int column) const {
  expect_kind(_statement, column, SQLITE_TEXT, "TEXT");
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(_statement, column));
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(_statement, column))};
}

std::span<const std::uint8_t> RowView::blob(int column) const {
  expect_kind(_statement, column, SQLITE_BLOB, "BLOB");
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(_statement, column));
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(_statement, column))};
}

Cursor::Cursor(std::vector<Row> rows, std::int64_t rowcount, std::int64_t lastrowid)
    : _rows(std::move(rows)), _rowcount(rowcount), _lastrowid(lastrowid) {}

std::optional<Row> Cursor::fetchone() {
  if (_next >= _rows.size()) return std::nullopt;
  return _rows[_next++];
}

std::vector<Row> Cursor::fetchall() {
  std::vector<Row> rest(_rows.begin() + static_cast<std::ptrdiff_t>(_next), _rows.end());
  _next = _rows.size();
  return rest;
}

Connection::Connection(std::string path, std::chrono::milliseconds busy_timeout, OpenMode mode)
    : _path(std::move(path)), _busy_timeout(busy_timeout) {
  try {
    // FULLMUTEX: the handle is shared by threads taking turns, and interrupt() comes from
    // another thread while a statement runs.
    const int access = mode == OpenMode::read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE;
    _db = std::make_unique<SQLite::Database>(_path, access | SQLite::OPEN_FULLMUTEX,
                                             static_cast<int>(busy_timeout.count()));
  } catch (const SQLite::Exception& error) {
    translate(error);
  }
  refuse_double_quoted_strings(_db->getHandle());
}

// The statements first: SQLite does not close a handle that still has statements.
Connection::~Connection() { _statements.clear(); }

SQLite::Database& Connection::_database() const {
  if (!_db) throw ProgrammingError(std::string(CLOSED_MESSAGE), SQLITE_MISUSE);
  return *_db;
}

Cursor Connection::execute(std::string_view sql, const Params& params) {
  sqlite3* db = _database().getHandle();
  // A failure below drops the entry, finalising its statement: only a clean run is cached.
  StatementCache::Entry entry = _statements.take(db, sql);
  bind_all(db, entry.statement.get(), params);
  std::vector<Row> rows;
  step_to_end(db, entry.statement.get(), &rows);
  const std::int64_t rowcount = entry.is_dml ? sqlite3_changes64(db) : -1;
  _statements.give_back(std::move(entry));
  return Cursor(std::move(rows), rowcount, sqlite3_last_insert_rowid(db));
}

Cursor Connection::executemany(std::string_view sql, const std::vector<Params>& param_sets) {
  sqlite3* db = _database().getHandle();
  StatementCache::Entry entry = _statements.take(db, sql);
  std::int64_t changes = 0;
  for (const Params& params : param_sets) {
    if (entry.statement) {
      sqlite3_reset(entry.statement.get());
      sqlite3_clear_bindings(entry.statement.get());
    }
    bind_all(db, entry.statement.get(), params);
    step_to_end(db, entry.statement.get(), nullptr);
    if (entry.is_dml) changes += sqlite3_changes64(db);
  }
  const bool dml = entry.is_dml;
  _statements.give_back(std::move(entry));
  return Cursor({}, dml ? changes : -1, sqlite3_last_insert_rowid(db));
}

void Connection::each_row(std::string_view sql, const Params& params,
                          const std::function<void(const RowView&)>& visit) {
  sqlite3* db = _database().getHandle();
  // A failure below, the visit's own included, drops the entry: its statement is finalised
  // half-run rather than cached.
  StatementCache::Entry entry = _statements.take(db, sql);
  bind_all(db, entry.statement.get(), params);
  sqlite3_stmt* statement = entry.statement.get();
  if (statement != nullptr) {
    const RowView row(statement);
    for (;;) {
      const int result = sqlite3_step(statement);
      if (result == SQLITE_DONE) break;
      if (result != SQLITE_ROW) raise_last_error(db, result);
      visit(row);
    }
  }
  _statements.give_back(std::move(entry));
}

void Connection::prepare(std::string_view sql) {
  _statements.give_back(_statements.take(_database().getHandle(), sql));
}

// Qualified calls: a derived connection sees commit() and rollback() as themselves, not as
// statements passing through its execute().
void Connection::commit() {
  if (Connection::in_transaction()) Connection::execute("COMMIT");
}

void Connection::rollback() {
  if (Connection::in_transaction()) Connection::execute("ROLLBACK");
}

void Connection::close() {
  // No statement runs now (close() must not race one), so the cache is free to empty.
  _statements.clear();
  std::unique_ptr<SQLite::Database> closing;
  {
    std::lock_guard lock(_handle_mutex);
    closing = std::move(_db);
  }
  // Destroyed outside the lock: an interrupt() waiting for it must not wait on the close.
  closing.reset();
}

void Connection::interrupt() {
  std::lock_guard lock(_handle_mutex);
  if (_db) sqlite3_interrupt(_db->getHandle());
}

void Connection::keep_log_on_close() {
  sqlite3* db = _database().getHandle();
  const int result = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
  if (result != SQLITE_OK) raise_last_error(db, result);
  int persist = 1;
  const int kept = sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (kept != SQLITE_OK) raise_last_error(db, kept);
}

std::uint32_t Connection::data_version() const {
  sqlite3* db = _database().getHandle();
  unsigned int version = 0;
  const int result = sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version);
  if (result != SQLITE_OK) raise_last_error(db, result);
  return version;
}

bool Connection::checkpoint_log(std::chrono::milliseconds wait) noexcept {
  if (!_db) return false;
  sqlite3* db = _db->getHandle();
  sqlite3_busy_timeout(db, static_cast<int>(std::min(wait, _busy_timeout).count()));
  const bool whole = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
  sqlite3_busy_timeout(db, static_cast<int>(_busy_timeout.count()));
  return whole;
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(_database().getHandle()) == 0; }

bool Connection::is_closed() const {
  std::lock_guard lock(_handle_mutex);
  return !_db;
}

std::shared_ptr<Connection> connect(const std::string& path, std::chrono::milliseconds busy_timeout) {
  return std::make_shared<Connection>(path, busy_timeout);
}

std::shared_ptr<Connection> connect_read_only(const std::string& path, std::chrono::milliseconds busy_timeout) {
  return std::make_shared<Connection>(path, busy_timeout, OpenMode::read_only);
}

void in_transaction(Connection& connection, std::string_view begin, const std::function<void()>& body) {
  connection.execute(begin);
  try {
    body();
    connection.commit();
  } catch (...) {
    try {
      // A failed COMMIT may have left the transaction open (busy), or SQLite may have rolled it
      // back already (an I/O error).
      if (connection.in_transaction()) connection.rollback();
    } catch (...) {
    }
    throw;
  }
}

std::string use_write_ahead_log(Connection& connection) {
  // The pragma answers the mode it leaves the file in: the earlier one when it cannot change it.
  const Cursor answer = connection.execute("PRAGMA journal_mode=WAL");
  std::string mode = answer.begin() != answer.end() ? as_text(answer.begin()->at(0)) : std::string();
  connection.execute(mode == "wal" ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
  return mode;
}

}  // namespace sqlite
