// PostgreSQLDataStore: the SQL data store on a PostgreSQL server, through libpq.
//
//   auto store = std::make_shared<vesk_datastore::PostgreSQLDataStore>(
//       "host=/run/postgresql dbname=chat user=app", PostgreSQLDataStore::Options{.statement_timeout = 5s});
//   store->create(model, rows);
//
// `conninfo` is libpq's connection string (key=value pairs or a postgresql:// URI). Values go
// as bound text parameters typed by the server; times are "timestamp without time zone" in UTC.
// The tables must exist: the store runs no DDL of its own.
//
// Deadlines: every statement (a script included) waits for the server's answer at most
// `statement_timeout`; on expiry the statement is cancelled, the connection dropped and
// SQLDatabaseError raised. Opening a connection waits at most the conninfo's connect_timeout
// (libpq's reading: seconds, 0 for no limit) or DEFAULT_CONNECT_TIMEOUT when it names none.
//
// Connections: a connection that broke (the server restarted or closed it) is dropped and the
// next call opens a new one. Reads that lose their connection are tried again, up to
// `attempts` times in all with a growing pause. A write (create, update) runs in a transaction
// and is tried again only when the connection broke before its COMMIT was sent, so it can never
// be stored twice; a connection lost while the COMMIT was under way raises SQLDatabaseError
// saying the write may have been stored. A deadline that expires is never retried.
//
// Text: PostgreSQL text cannot hold the NUL character; a text value holding one is refused
// with host::ValueError naming its column before any SQL runs, never cut short.
// Errors: vesk_datastore::SQLDatabaseError (SQLIntegrityError for a violated constraint) carrying the
// server's message and SQLSTATE; a failed connection raises SQLDatabaseError at construction,
// its message starting with the database it could not reach (describe()).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "vesk_datastore/sql/base_sql_data_store.hpp"

namespace vesk_datastore {

namespace detail {
class PgSession;
}

class PostgreSQLDataStore : public BaseSQLDataStore {
 public:
  static constexpr std::chrono::seconds DEFAULT_STATEMENT_TIMEOUT{30};
  static constexpr std::chrono::seconds DEFAULT_CONNECT_TIMEOUT{10};

  struct Options {
    // The longest wait for the answer to one statement.
    std::chrono::milliseconds statement_timeout = DEFAULT_STATEMENT_TIMEOUT;
    // Tries of a call whose connection broke (see above), the first included; at least 1.
    int attempts = 3;
    // The pause before the second try; doubled before each further one.
    std::chrono::milliseconds retry_pause{100};
  };

  explicit PostgreSQLDataStore(std::string conninfo) : PostgreSQLDataStore(std::move(conninfo), Options{}) {}
  PostgreSQLDataStore(std::string conninfo, Options options);
  ~PostgreSQLDataStore() override;
  PostgreSQLDataStore(const PostgreSQLDataStore&) = delete;
  PostgreSQLDataStore& operator=(const PostgreSQLDataStore&) = delete;

  std::string type_name() const override { return "PostgreSQLDataStore"; }
  // Its database, host and port as the connection text names them (never the password).
  std::string describe() const override;

  void execute_script(const std::string& sql) override;

 protected:
  std::string _placeholder(std::size_t index) const override;
  bool _can_store_text(std::string_view text) const override;
  std::int64_t _execute_in_transaction(const std::vector<Statement>& statements) override;
  std::int64_t _execute_update(const Statement& statement) override;
  std::vector<std::vector<ColumnValue>> _execute_select(const Statement& statement,
                                                        const std::vector<ColumnType>& types) override;
  bool _column_exists(const std::string& table, const std::string& column) override;

 private:
  // Runs `attempt` until it succeeds, retrying broken connections as the header says.
  // REQUIRES: _mutex is held.
  template <class F>
  auto _with_retries(F&& attempt);

  Options _options;
  std::string _description;
  std::mutex _mutex;  // libpq connections serve one statement at a time
  std::unique_ptr<detail::PgSession> _session;
};

}  // namespace vesk_datastore
