/*
 * Runs SQL text prepared by its callers on one SQLite connection and converts values both ways.
 * Parameters pass through to_params and to_sql on the way in, and selected values come back
 * through from_sql, guided by the column types the caller passes. Threads share the connection, so
 * each method that executes on it directly holds _mutex while doing so.
 */
#include "vesk_datastore/sql/sqlite_data_store.hpp"

#include <sqlite3.h>

#include "host/errors.hpp"
#include "sqlite/connection.hpp"
#include "vesk_datastore/sql/detail/value_text.hpp"

namespace vesk_datastore {

namespace {

// Booleans and times change form here and from_sql reverses it, so the two must be changed
// together; numbers and strings pass through as they are.
sqlite::SqlValue to_sql(const ColumnValue& value) {
  return std::visit(
      [](const auto& v) -> sqlite::SqlValue {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) return nullptr;
        else if constexpr (std::is_same_v<V, bool>) return std::int64_t{v ? 1 : 0};
        else if constexpr (std::is_same_v<V, ColumnTime>) return detail::format_time(v.time);
        else return v;
      },
      value);
}

// Order matters: each placeholder is a bare "?", which takes the next parameter in turn.
sqlite::Params to_params(const BaseSQLDataStore::Statement& statement) {
  sqlite::Params params;
  params.reserve(statement.params.size());
  for (const auto& param : statement.params) params.push_back(to_sql(param.second));
  return params;
}

ColumnValue from_sql(const sqlite::SqlValue& value, ColumnType type) {
  // Null stays null whatever the column type, which keeps a null boolean distinct from false.
  if (sqlite::is_null(value)) return nullptr;
  switch (type) {
    case ColumnType::text: return sqlite::as_text(value);
    case ColumnType::boolean: return sqlite::as_int(value) != 0;
    case ColumnType::integer: return sqlite::as_int(value);
    case ColumnType::floating: return sqlite::as_float(value);
    case ColumnType::datetime: return detail::parse_time(sqlite::as_text(value));
  }
  return nullptr;
}

// The statements of a script: split at a ";" outside quotes ('...', "...") and comments that
// ends a complete statement (a trigger body's inner ";" does not).
std::vector<std::string> split_statements(const std::string& sql) {
  std::vector<std::string> statements;
  std::string current;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      const std::size_t end = sql.find(c, i + 1);  // a doubled quote reads as two quoted runs
      const std::size_t stop = end == std::string::npos ? sql.size() : end + 1;
      current.append(sql, i, stop - i);
      // The loop's own ++i then steps past the closing quote. A run such as 'a;b' is copied whole,
      // so its semicolon is never examined as a separator.
      i = stop - 1;
    } else if (sql.compare(i, 2, "--") == 0) {
      const std::size_t end = sql.find('\n', i);
      i = end == std::string::npos ? sql.size() : end;
      current += '\n';
    } else if (sql.compare(i, 2, "/*") == 0) {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string::npos ? sql.size() : end + 1;
      current += ' ';
    } else if (c == ';') {
      current += c;
      // In "CREATE TRIGGER ... BEGIN DELETE FROM t; END;" the first semicolon leaves the text
      // incomplete, so collecting goes on to the one after END.
      if (sqlite3_complete(current.c_str()) == 0) continue;
      statements.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // Text after the last semicolon counts as a statement too, so a script need not end with one.
  statements.push_back(std::move(current));
  std::erase_if(statements, [](const std::string& s) {
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
  });
  return statements;
}

}  // namespace

// Both members are built from `path`, so it is copied into _path; moving it there would leave
// connect() a moved-from string.
SQLiteDataStore::SQLiteDataStore(std::string path) : _path(path), _connection(sqlite::connect(path)) {}

std::string SQLiteDataStore::describe() const { return "the SQLite file '" + _path + "'"; }

SQLiteDataStore::~SQLiteDataStore() = default;

void SQLiteDataStore::execute_script(const std::string& sql) {
  std::lock_guard lock(_mutex);
  // No transaction is opened here: if a statement throws, those before it have already run and the
  // rest are skipped.
  for (const std::string& statement : split_statements(sql)) _connection->execute(statement);
}

std::string SQLiteDataStore::_placeholder(std::size_t) const { return "?"; }

std::int64_t SQLiteDataStore::_execute_in_transaction(const std::vector<Statement>& statements) {
  // Held from BEGIN to the end of the transaction, so no other thread's statement on this
  // connection can slip into it.
  std::lock_guard lock(_mutex);
  std::int64_t changed = 0;
  // A rollback that fails too leaves the statement's error as the one raised.
  sqlite::in_transaction(*_connection, "BEGIN IMMEDIATE", [&] {
    // The change count leaves out rows a trigger changes.
    for (const Statement& statement : statements) {
      changed += _connection->execute(statement.sql, to_params(statement)).rowcount();
    }
  });
  return changed;
}

std::int64_t SQLiteDataStore::_execute_update(const Statement& statement) {
  std::lock_guard lock(_mutex);
  return _connection->execute(statement.sql, to_params(statement)).rowcount();
}

std::vector<std::vector<ColumnValue>> SQLiteDataStore::_execute_select(
    const Statement& statement, const std::vector<ColumnType>& types) {
  std::vector<sqlite::Row> rows;
  {
    // The lock covers only running the query and fetching its rows; the conversion below works on
    // the local `rows` without blocking other callers.
    std::lock_guard lock(_mutex);
    rows = _connection->execute(statement.sql, to_params(statement)).fetchall();
  }
  std::vector<std::vector<ColumnValue>> out;
  out.reserve(rows.size());
  for (const sqlite::Row& row : rows) {
    std::vector<ColumnValue> values;
    values.reserve(types.size());
    // Types are matched by position, so `types` must follow the order of the selected columns.
    for (std::size_t i = 0; i < types.size(); ++i) values.push_back(from_sql(row.at(i), types[i]));
    out.push_back(std::move(values));
  }
  return out;
}

bool SQLiteDataStore::_column_exists(const std::string& table, const std::string& column) {
  // SQLite matches column names without regard to case, as the quoted names of statements do.
  const Statement statement{
      .sql = "SELECT 1 FROM pragma_table_info(?) WHERE name = ? COLLATE NOCASE",
      .params = {{ColumnType::text, table}, {ColumnType::text, column}}};
  // _execute_select takes _mutex itself. Locking it here as well would lock a non-recursive mutex
  // twice on one thread.
  return !_execute_select(statement, {ColumnType::integer}).empty();
}

}  // namespace vesk_datastore
