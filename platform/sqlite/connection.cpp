#include "sqlite/connection.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cctype>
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

// Whether `sql` starts (after blanks and comments) with a statement whose changes Python's
// sqlite3 counts in rowcount.
bool is_dml(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      const std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  }
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

void bind_all(SQLite::Statement& statement, const Params& params) {
  const int expected = statement.getBindParameterCount();
  if (static_cast<std::size_t>(expected) != params.size()) {
    throw ProgrammingError("Incorrect number of bindings supplied. The current statement uses " +
                               std::to_string(expected) + ", and there are " +
                               std::to_string(params.size()) + " supplied.",
                           SQLITE_RANGE);
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    std::visit(
        [&](const auto& value) {
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            statement.bind(index);
          } else if constexpr (std::is_same_v<V, Blob>) {
            statement.bind(index, value.data(), static_cast<int>(value.size()));
          } else {
            statement.bind(index, value);
          }
        },
        params[i]);
  }
}

SqlValue column_value(SQLite::Statement& statement, int index) {
  const SQLite::Column column = statement.getColumn(index);
  switch (column.getType()) {
    case SQLITE_INTEGER:
      return column.getInt64();
    case SQLITE_FLOAT:
      return column.getDouble();
    case SQLITE_TEXT:
      return column.getString();
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(column.getBlob());
      return Blob(data, data + column.getBytes());
    }
    default:
      return nullptr;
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

Connection::Connection(std::string path, std::chrono::milliseconds busy_timeout)
    : _path(std::move(path)) {
  try {
    // FULLMUTEX: the handle is shared by threads taking turns, and interrupt() comes from
    // another thread while a statement runs.
    _db = std::make_unique<SQLite::Database>(
        _path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
        static_cast<int>(busy_timeout.count()));
  } catch (const SQLite::Exception& error) {
    translate(error);
  }
}

Connection::~Connection() = default;

SQLite::Database& Connection::_database() const {
  if (!_db) throw ProgrammingError(std::string(CLOSED_MESSAGE), SQLITE_MISUSE);
  return *_db;
}

Cursor Connection::execute(std::string_view sql, const Params& params) {
  SQLite::Database& db = _database();
  try {
    SQLite::Statement statement(db, std::string(sql));
    bind_all(statement, params);
    std::vector<Row> rows;
    const int columns = statement.getColumnCount();
    while (statement.executeStep()) {
      Row row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) row.push_back(column_value(statement, i));
      rows.push_back(std::move(row));
    }
    const std::int64_t rowcount = is_dml(sql) ? db.getChanges() : -1;
    return Cursor(std::move(rows), rowcount, db.getLastInsertRowid());
  } catch (const SQLite::Exception& error) {
    translate(error);
  }
}

Cursor Connection::executemany(std::string_view sql, const std::vector<Params>& param_sets) {
  SQLite::Database& db = _database();
  try {
    SQLite::Statement statement(db, std::string(sql));
    const bool dml = is_dml(sql);
    std::int64_t changes = 0;
    for (const Params& params : param_sets) {
      statement.reset();
      statement.clearBindings();
      bind_all(statement, params);
      while (statement.executeStep()) {
      }
      if (dml) changes += db.getChanges();
    }
    return Cursor({}, dml ? changes : -1, db.getLastInsertRowid());
  } catch (const SQLite::Exception& error) {
    translate(error);
  }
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

bool Connection::in_transaction() const { return sqlite3_get_autocommit(_database().getHandle()) == 0; }

bool Connection::is_closed() const {
  std::lock_guard lock(_handle_mutex);
  return !_db;
}

std::shared_ptr<Connection> connect(const std::string& path, std::chrono::milliseconds busy_timeout) {
  return std::make_shared<Connection>(path, busy_timeout);
}

}  // namespace sqlite
