#include "vesk_datastore/sql/postgresql_data_store.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <optional>

#include "host/errors.hpp"
#include "vesk_datastore/sql/detail/value_text.hpp"
#include "vesk_datastore/sql/errors.hpp"

namespace vesk_datastore {

namespace {

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

[[noreturn]] void raise_result(const PGresult* result, PGconn* conn) {
  std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(conn);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string sqlstate = state ? state : "";
  if (sqlstate.rfind("23", 0) == 0) throw SQLIntegrityError(std::move(message), std::move(sqlstate));
  throw SQLDatabaseError(std::move(message), std::move(sqlstate));
}

std::optional<std::string> to_text(const ColumnValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) return std::nullopt;
        else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<V, std::int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<V, double>) return detail::format_double(v);
        else if constexpr (std::is_same_v<V, host::UtcTime>) return detail::format_time(v);
        else return v;
      },
      value);
}

ColumnValue from_text(const char* text, ColumnType type) {
  switch (type) {
    case ColumnType::text: return std::string(text);
    case ColumnType::boolean: return text[0] == 't';
    case ColumnType::integer: return static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
    case ColumnType::floating: return std::strtod(text, nullptr);
    case ColumnType::datetime: return detail::parse_time(text);
  }
  return nullptr;
}

}  // namespace

struct PostgreSQLDataStore::Connection {
  PGconn* conn = nullptr;
  ~Connection() { PQfinish(conn); }

  // Runs one statement with its values as text parameters; throws on any failure.
  Result run(const Statement& statement) {
    std::vector<std::optional<std::string>> texts;
    texts.reserve(statement.params.size());
    for (const auto& param : statement.params) texts.push_back(to_text(param.second));
    std::vector<const char*> values;
    for (const auto& text : texts) values.push_back(text ? text->c_str() : nullptr);
    Result result(PQexecParams(conn, statement.sql.c_str(), static_cast<int>(values.size()),
                               nullptr, values.data(), nullptr, nullptr, 0),
                  &PQclear);
    check(result.get());
    return result;
  }

  Result run(const char* sql) {
    Result result(PQexec(conn, sql), &PQclear);
    check(result.get());
    return result;
  }

  void check(const PGresult* result) {
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) raise_result(result, conn);
  }
};

PostgreSQLDataStore::PostgreSQLDataStore(std::string conninfo)
    : _connection(std::make_unique<Connection>()) {
  _connection->conn = PQconnectdb(conninfo.c_str());
  if (!_connection->conn) throw SQLDatabaseError("out of memory while connecting", "");
  if (PQstatus(_connection->conn) != CONNECTION_OK) raise_result(nullptr, _connection->conn);
  // Times are stored as UTC wall times; the session zone must not shift them.
  _connection->run("SET TIME ZONE 'UTC'");
}

PostgreSQLDataStore::~PostgreSQLDataStore() = default;

void PostgreSQLDataStore::execute_script(const std::string& sql) {
  std::lock_guard lock(_mutex);
  _connection->run(sql.c_str());
}

std::string PostgreSQLDataStore::_placeholder(std::size_t index) const {
  return "$" + std::to_string(index + 1);
}

void PostgreSQLDataStore::_execute_in_transaction(const std::vector<Statement>& statements) {
  std::lock_guard lock(_mutex);
  _connection->run("BEGIN");
  try {
    for (const Statement& statement : statements) _connection->run(statement);
    _connection->run("COMMIT");
  } catch (...) {
    // A lost connection cannot roll back; the server drops the transaction with it.
    PQclear(PQexec(_connection->conn, "ROLLBACK"));
    throw;
  }
}

std::int64_t PostgreSQLDataStore::_execute_update(const Statement& statement) {
  std::lock_guard lock(_mutex);
  Result result = _connection->run(statement);
  return std::strtoll(PQcmdTuples(result.get()), nullptr, 10);
}

std::vector<std::vector<ColumnValue>> PostgreSQLDataStore::_execute_select(
    const Statement& statement, const std::vector<ColumnType>& types) {
  std::lock_guard lock(_mutex);
  Result result = _connection->run(statement);
  const int count = PQntuples(result.get());
  std::vector<std::vector<ColumnValue>> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    std::vector<ColumnValue> values;
    values.reserve(types.size());
    for (std::size_t c = 0; c < types.size(); ++c) {
      const int column = static_cast<int>(c);
      values.push_back(PQgetisnull(result.get(), r, column)
                           ? ColumnValue(nullptr)
                           : from_text(PQgetvalue(result.get(), r, column), types[c]));
    }
    rows.push_back(std::move(values));
  }
  return rows;
}

bool PostgreSQLDataStore::_column_exists(const std::string& table, const std::string& column) {
  // The table is resolved the way the store's statements resolve its quoted name: through the
  // search path, case kept.
  const Statement statement{
      .sql = "SELECT 1 FROM pg_catalog.pg_attribute WHERE attrelid = to_regclass($1) "
             "AND attname = $2 AND attnum > 0 AND NOT attisdropped",
      .params = {{ColumnType::text, quote_identifier(table)}, {ColumnType::text, column}}};
  return !_execute_select(statement, {ColumnType::integer}).empty();
}

}  // namespace vesk_datastore
