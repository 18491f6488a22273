// BaseSQLDataStore: create, update and read rows of the tables a TableModel describes, the
// same way on every SQL engine.
//
//   std::shared_ptr<BaseSQLDataStore> store = std::make_shared<SQLiteDataStore>("chat.db");
//   store->create(model, {user_row, assistant_row});                // one transaction
//   std::int64_t changed = store->update(model, {.conditions = {{"id", id}}},
//                                        {{"is_active", false}});
//   std::vector<Row> rows = store->read(model, {.conditions = {{"conversation_id", c}}},
//                                       {.columns = {{"id", "role"}}, .order_by = "created_time",
//                                        .order_desc = true});
//
// Names come only from the model: an unknown column in a row, a filter, an update, the read
// columns, `order_by` or `then_by` raises host::ValueError before any SQL runs; so does a value
// for a column the database assigns ("Column '<c>' of table '<t>' is assigned by the
// database") and a text the engine cannot store exactly ("Value for column '<c>' of table
// '<t>' holds a NUL character, which <store> cannot store": PostgreSQL; SQLite keeps it). A value of the wrong kind for its column raises host::TypeError naming the column. Values are always bound, never
// written into the SQL text. Engine failures surface in the host error family (the engine's
// own kinds: sqlite::IntegrityError, vesk_datastore::SQLDatabaseError, ...).
//
// Every table and column name reaches SQL through quote_identifier() (below), the one quoting
// helper of the SQL engines, so a name is never read as a keyword or a text constant.
//
// Whether the database has a column (one a later migration adds, say) is asked of its catalog,
// never learnt from a failing statement: has_column(). The answer is cached per store: a column
// found stays found for the store's life; a column not found is asked again once
// column_recheck_interval() has passed since the last look, so a migration applied while the
// process runs is picked up without a restart.
//
// Every call is a plain blocking call. NOTE: one store may be called from several threads; the
// engines run one statement at a time per store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/value.hpp"
#include "vesk_datastore/sql/table_model.hpp"

namespace vesk_datastore {

class BaseSQLDataStore : public host::Object {
 public:
  // Inserts `rows` into the model's table in one transaction: all or none.
  void create(const TableModel& model, const std::vector<Row>& rows);
  // Inserts, in one transaction, those of `rows` whose key the table does not hold yet and
  // returns how many it inserted; a row whose key is stored is left as stored. So a write
  // repeated after an error that left its outcome unknown stores nothing twice. Needs the
  // model's key to be unique in the database (its primary key).
  std::int64_t create_missing(const TableModel& model, const std::vector<Row>& rows);
  // Sets `update_values` on the rows `filters` matches; returns how many rows matched.
  // An empty filter matches every row. Throws host::ValueError when `update_values` is empty.
  std::int64_t update(const TableModel& model, const QueryFilter& filters,
                      const ColumnValues& update_values);
  // The matching rows, each holding the requested columns, sorted as `options` asks.
  std::vector<Row> read(const TableModel& model, const QueryFilter& filters = {},
                        const QueryOptions& options = {});
  // The database as errors name it, without credentials: "the SQLite file 'chat.db'", "the
  // PostgreSQL database 'chat' at db.internal:5432".
  virtual std::string describe() const { return "the SQL data store"; }
  // Runs SQL text of one or more statements without parameters, as it is: for applying DDL
  // such as a migration file. Not for values: nothing is bound.
  virtual void execute_script(const std::string& sql) = 0;

  // Whether the database's table of `model` has the model's column `column`, from the
  // catalog (cached as the header says). Throws host::ValueError when the model does not
  // declare `column`; the engine's errors when the catalog cannot be read.
  bool has_column(const TableModel& model, std::string_view column);
  // How long a column found missing is taken as missing before the catalog is asked again.
  static constexpr std::chrono::seconds DEFAULT_COLUMN_RECHECK_INTERVAL{30};
  std::chrono::milliseconds column_recheck_interval() const;
  void set_column_recheck_interval(std::chrono::milliseconds interval);

  // A statement with its bound values, each with the type of the column it is compared with
  // or written to. Public for the engines' helpers; callers use the three operations above.
  struct Statement {
    std::string sql;
    std::vector<std::pair<ColumnType, ColumnValue>> params;
  };

 protected:
  // The text of the `index`-th (0-based) placeholder: "?" or "$1".
  virtual std::string _placeholder(std::size_t index) const = 0;
  // Whether the engine stores `text` exactly; a text value it cannot is refused before any
  // SQL runs (host::ValueError naming the column), never cut short.
  virtual bool _can_store_text(std::string_view) const { return true; }
  // Runs every statement in one transaction; rolls back and rethrows on a failure. Returns
  // the number of rows the statements changed.
  virtual std::int64_t _execute_in_transaction(const std::vector<Statement>& statements) = 0;
  // Runs one statement; returns the number of rows it changed.
  virtual std::int64_t _execute_update(const Statement& statement) = 0;
  // Runs one SELECT; each result row holds one value per entry of `types`, read as that type.
  virtual std::vector<std::vector<ColumnValue>> _execute_select(
      const Statement& statement, const std::vector<ColumnType>& types) = 0;
  // Asks the catalog whether `table` (as the store's statements name it, unqualified) has
  // `column`. Both names are bound as values, never spliced.
  virtual bool _column_exists(const std::string& table, const std::string& column) = 0;

 private:
  std::vector<Statement> _insert_statements(const TableModel& model, const std::vector<Row>& rows,
                                            std::string_view conflict_clause);
  std::pair<ColumnType, ColumnValue> _checked(const TableModel& model, const Column& column,
                                              const ColumnValue& value) const;

  struct ColumnLook {
    bool present = false;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex _columns_mutex;
  std::chrono::milliseconds _column_recheck_interval = DEFAULT_COLUMN_RECHECK_INTERVAL;
  std::map<std::pair<std::string, std::string>, ColumnLook> _column_looks;
};

// The SQL text of a quoted identifier: "name", with quotes inside doubled.
std::string quote_identifier(std::string_view name);

}  // namespace vesk_datastore
