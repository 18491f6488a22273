// SQLiteDataStore: the SQL data store on an SQLite database file, the embedded choice.
//
//   auto store = std::make_shared<vesk_datastore::SQLiteDataStore>("/var/lib/app/chat.db");
//   store->create(model, rows);
//
// Booleans are stored as 0 and 1, times as fixed-width UTC text ("2026-01-02 03:04:05.000006").
// The tables must exist: the store runs no DDL. Errors are sqlite/errors.hpp's kinds.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "vesk_datastore/sql/base_sql_data_store.hpp"

namespace sqlite {
class Connection;
}

namespace vesk_datastore {

class SQLiteDataStore : public BaseSQLDataStore {
 public:
  // Opens (creating when missing) the database at `path`; ":memory:" gives a private one.
  // Throws sqlite::OperationalError when it cannot be opened.
  explicit SQLiteDataStore(std::string path);
  ~SQLiteDataStore() override;

  std::string type_name() const override { return "SQLiteDataStore"; }
  std::string describe() const override;
  // Statements are split at semicolons outside quotes and comments.
  void execute_script(const std::string& sql) override;

 protected:
  std::string _placeholder(std::size_t index) const override;
  std::int64_t _execute_in_transaction(const std::vector<Statement>& statements) override;
  std::int64_t _execute_update(const Statement& statement) override;
  std::vector<std::vector<ColumnValue>> _execute_select(const Statement& statement,
                                                        const std::vector<ColumnType>& types) override;
  bool _column_exists(const std::string& table, const std::string& column) override;

 private:
  std::string _path;
  std::mutex _mutex;  // one statement at a time on the connection
  std::shared_ptr<sqlite::Connection> _connection;
};

}  // namespace vesk_datastore
