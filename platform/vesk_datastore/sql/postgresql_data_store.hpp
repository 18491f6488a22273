// PostgreSQLDataStore: the SQL data store on a PostgreSQL server, through libpq.
//
//   auto store = std::make_shared<vesk_datastore::PostgreSQLDataStore>(
//       "host=/run/postgresql dbname=chat user=app");
//   store->create(model, rows);
//
// `conninfo` is libpq's connection string (key=value pairs or a postgresql:// URI). Values go
// as bound text parameters typed by the server; times are "timestamp without time zone" in UTC.
// The tables must exist: the store runs no DDL.
// Errors: vesk_datastore::SQLDatabaseError (SQLIntegrityError for a violated constraint) carrying the
// server's message and SQLSTATE; a failed connection raises SQLDatabaseError at construction.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "vesk_datastore/sql/base_sql_data_store.hpp"

namespace vesk_datastore {

class PostgreSQLDataStore : public BaseSQLDataStore {
 public:
  explicit PostgreSQLDataStore(std::string conninfo);
  ~PostgreSQLDataStore() override;
  PostgreSQLDataStore(const PostgreSQLDataStore&) = delete;
  PostgreSQLDataStore& operator=(const PostgreSQLDataStore&) = delete;

  std::string type_name() const override { return "PostgreSQLDataStore"; }

  void execute_script(const std::string& sql) override;

 protected:
  std::string _placeholder(std::size_t index) const override;
  void _execute_in_transaction(const std::vector<Statement>& statements) override;
  std::int64_t _execute_update(const Statement& statement) override;
  std::vector<std::vector<ColumnValue>> _execute_select(const Statement& statement,
                                                        const std::vector<ColumnType>& types) override;
  bool _column_exists(const std::string& table, const std::string& column) override;

 private:
  struct Connection;
  std::mutex _mutex;  // libpq connections serve one statement at a time
  std::unique_ptr<Connection> _connection;
};

}  // namespace vesk_datastore
