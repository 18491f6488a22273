#include "vesk_datastore/sql/postgresql_data_store.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "host/errors.hpp"
#include "vesk_datastore/sql/detail/pg_session.hpp"
#include "vesk_datastore/sql/detail/value_text.hpp"
#include "vesk_datastore/sql/errors.hpp"

namespace vesk_datastore {

namespace {

using detail::PgLinkError;
using detail::PgResult;

std::optional<std::string> to_text(const ColumnValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) return std::nullopt;
        else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<V, std::int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<V, double>) return detail::format_double(v);
        else if constexpr (std::is_same_v<V, ColumnTime>) return detail::format_time(v.time);
        else return v;
      },
      value);
}

std::vector<std::optional<std::string>> texts_of(const BaseSQLDataStore::Statement& statement) {
  std::vector<std::optional<std::string>> texts;
  texts.reserve(statement.params.size());
  for (const auto& param : statement.params) texts.push_back(to_text(param.second));
  return texts;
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

std::int64_t changed_rows(const PgResult& result) { return std::strtoll(PQcmdTuples(result.get()), nullptr, 10); }

}  // namespace

PostgreSQLDataStore::PostgreSQLDataStore(std::string conninfo, Options options)
    : _options(options), _description(detail::describe_conninfo(conninfo)) {
  if (_options.attempts < 1) throw host::ValueError("attempts must be at least 1");
  if (_options.statement_timeout.count() <= 0) throw host::ValueError("statement_timeout must be positive");
  // A wrong address or password shows at once, not at the first call, naming the database the
  // host meant: libpq's words alone name none of it for a wrong URL.
  try {
    const auto connect_timeout = detail::connect_timeout_of(conninfo, DEFAULT_CONNECT_TIMEOUT);
    _session = std::make_unique<detail::PgSession>(
        std::move(conninfo),
        detail::PgSession::Timeouts{.statement_timeout = _options.statement_timeout, .connect_timeout = connect_timeout});
    _session->open_if_needed();
  } catch (const PgLinkError& error) {
    throw PgLinkError(_description + ": " + error.message(), error.kind());
  } catch (const SQLDatabaseError& error) {
    throw SQLDatabaseError(_description + ": " + error.message(), error.sqlstate());
  }
}

std::string PostgreSQLDataStore::describe() const { return _description; }

PostgreSQLDataStore::~PostgreSQLDataStore() = default;

template <class F>
auto PostgreSQLDataStore::_with_retries(F&& attempt) {
  std::chrono::milliseconds pause = _options.retry_pause;
  for (int tried = 1;; ++tried) {
    try {
      _session->open_if_needed();
      return attempt();
    } catch (const PgLinkError& error) {
      // A silent server stays silent for another try; a write that may have reached the server
      // is the caller's to repeat (see _execute_in_transaction).
      if (error.kind() == PgLinkError::Kind::timed_out || tried >= _options.attempts) throw;
    }
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

void PostgreSQLDataStore::execute_script(const std::string& sql) {
  std::lock_guard lock(_mutex);
  // Not retried: a script of several statements may have run in part.
  _session->open_if_needed();
  _session->run_script(sql);
}

std::string PostgreSQLDataStore::_placeholder(std::size_t index) const {
  return "$" + std::to_string(index + 1);
}

bool PostgreSQLDataStore::_can_store_text(std::string_view text) const {
  return text.find('\0') == std::string_view::npos;
}

std::int64_t PostgreSQLDataStore::_execute_in_transaction(const std::vector<Statement>& statements) {
  std::vector<std::vector<std::optional<std::string>>> params;
  params.reserve(statements.size());
  for (const Statement& statement : statements) params.push_back(texts_of(statement));
  std::lock_guard lock(_mutex);
  return _with_retries([&]() -> std::int64_t {
    _session->run("BEGIN", {});
    std::int64_t changed = 0;
    try {
      for (std::size_t i = 0; i < statements.size(); ++i) changed += changed_rows(_session->run(statements[i].sql, params[i]));
    } catch (const PgLinkError&) {
      throw;  // the server rolls back a transaction whose connection is gone
    } catch (...) {
      try {
        _session->run("ROLLBACK", {});
      } catch (const SQLDatabaseError&) {
        _session->drop();  // the server drops the transaction with the connection
      }
      throw;
    }
    try {
      _session->run("COMMIT", {});
    } catch (const PgLinkError& error) {
      if (error.kind() == PgLinkError::Kind::timed_out) throw;
      // Lost while committing: the server may have committed. Not retried, so never stored
      // twice; the caller decides (a write keyed by its own ids repeats safely).
      throw SQLDatabaseError("the connection was lost while committing; the write may have been stored: " +
                                 std::string(error.message()),
                             "");
    }
    return changed;
  });
}

std::int64_t PostgreSQLDataStore::_execute_update(const Statement& statement) {
  return _execute_in_transaction({statement});
}

std::vector<std::vector<ColumnValue>> PostgreSQLDataStore::_execute_select(
    const Statement& statement, const std::vector<ColumnType>& types) {
  const auto params = texts_of(statement);
  std::lock_guard lock(_mutex);
  PgResult result = _with_retries([&] { return _session->run(statement.sql, params); });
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
