/*
 * Builds parameterised INSERT, UPDATE and SELECT statements from a table model and hands them to
 * the engine's virtual methods to run. Names are resolved through the model and values checked
 * while SQL text and bound parameters grow side by side, so a placeholder's index matches its
 * parameter's position. A batch of inserts is built completely before it runs, so a bad value in
 * the last row also keeps the first from being written. Between calls the class keeps the column
 * lookups and their recheck interval, both guarded by one mutex.
 */
#include "vesk_datastore/sql/base_sql_data_store.hpp"

#include "host/errors.hpp"

namespace vesk_datastore {

namespace {

// A value written to a column the database fills itself would fight it (an identity refuses
// it; a trigger would overwrite it), so it is refused before any SQL runs.
void require_writable(const TableModel& model, const Column& column) {
  if (column.assigned_by_database) {
    throw host::ValueError("Column '" + column.name + "' of table '" + model.table() +
                           "' is assigned by the database");
  }
}

// " WHERE a = ? AND b IS NULL", or nothing for an empty filter.
template <class Placeholder, class Checked>
void append_where(std::string& sql, BaseSQLDataStore::Statement& statement, const TableModel& model,
                  const QueryFilter& filters, Placeholder&& placeholder, Checked&& checked) {
  // The joiner turns into " AND " after the first condition. With no conditions the SQL stays
  // untouched, and the statement covers the whole table.
  const char* joiner = " WHERE ";
  for (const auto& [name, value] : filters.conditions) {
    const Column& column = model.require(name, "filters");
    sql += joiner;
    joiner = " AND ";
    sql += quote_identifier(column.name);
    if (std::holds_alternative<std::nullptr_t>(value)) {
      sql += " IS NULL";  // "= NULL" would match nothing
      continue;
    }
    // The size before the push is the 0-based index of the value about to be added. After an
    // UPDATE with two SET values, the first filter value gets index 2. An IS NULL condition adds
    // no parameter, so the numbering has no gaps.
    sql += " = " + placeholder(statement.params.size());
    statement.params.push_back(checked(column, value));
  }
}

}  // namespace

// The column's type is returned with the value so that the engine receives both for each
// parameter. The type check comes first; the text check then applies only to values that hold a
// string.
std::pair<ColumnType, ColumnValue> BaseSQLDataStore::_checked(const TableModel& model, const Column& column,
                                                              const ColumnValue& value) const {
  if (!fits(column.type, value)) {
    throw host::TypeError("Value for column '" + column.name + "' must be " +
                          std::string(to_string(column.type)));
  }
  if (const auto* text = std::get_if<std::string>(&value); text && !_can_store_text(*text)) {
    throw host::ValueError("Value for column '" + column.name + "' of table '" + model.table() +
                           "' holds a NUL character, which " + type_name() + " cannot store");
  }
  return {column.type, value};
}

// Doubling keeps a quote inside a name from ending the identifier early: a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Makes one statement per row, since rows may fill different columns. The first loop goes over the
// row's own names, because the second goes over the model's columns and would silently pass over a
// name the model does not know.
std::vector<BaseSQLDataStore::Statement> BaseSQLDataStore::_insert_statements(const TableModel& model,
                                                                             const std::vector<Row>& rows,
                                                                             std::string_view conflict_clause) {
  std::vector<Statement> statements;
  statements.reserve(rows.size());
  for (const Row& row : rows) {
    for (const auto& [name, value] : row) {
      const Column& column = model.require(name, "row");
      // A null for a column the database assigns is let through; the loop below leaves that column
      // out, so the database still fills it.
      if (!std::holds_alternative<std::nullptr_t>(value)) require_writable(model, column);
    }
    Statement statement;
    std::string names;
    std::string marks;
    for (const Column& column : model.columns()) {
      if (column.assigned_by_database) continue;
      const auto given = row.find(column.name);
      // An explicit null counts the same as a missing entry, so a column with an insert_default
      // gets that default in both cases.
      const bool is_null =
          given == row.end() || std::holds_alternative<std::nullptr_t>(given->second);
      if (is_null && !column.insert_default) continue;  // left null
      const ColumnValue& value = is_null ? *column.insert_default : given->second;
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += quote_identifier(column.name);
      // Numbered by parameters, not by columns: if the second of three columns is skipped, the
      // third gets index 1.
      marks += _placeholder(statement.params.size());
      statement.params.push_back(_checked(model, column, value));
    }
    statement.sql = "INSERT INTO " + quote_identifier(model.table()) + " (" + names +
                    ") VALUES (" + marks + ")";
    // With no column to write, "() VALUES ()" would not be valid SQL, so the row is requested
    // through DEFAULT VALUES.
    if (names.empty()) statement.sql = "INSERT INTO " + quote_identifier(model.table()) + " DEFAULT VALUES";
    statement.sql += conflict_clause;
    statements.push_back(std::move(statement));
  }
  return statements;
}

void BaseSQLDataStore::create(const TableModel& model, const std::vector<Row>& rows) {
  const std::vector<Statement> statements = _insert_statements(model, rows, "");
  if (statements.empty()) return;
  _execute_in_transaction(statements);
}

// The conflict clause names only the key, so a clash on another unique column still fails and
// undoes the whole batch. Rows skipped by the clause are not counted as changed.
std::int64_t BaseSQLDataStore::create_missing(const TableModel& model, const std::vector<Row>& rows) {
  // Both engines read this clause alike (SQLite since 3.24).
  const std::vector<Statement> statements =
      _insert_statements(model, rows, " ON CONFLICT (" + quote_identifier(model.key()) + ") DO NOTHING");
  if (statements.empty()) return 0;
  return _execute_in_transaction(statements);
}

std::int64_t BaseSQLDataStore::update(const TableModel& model, const QueryFilter& filters,
                                      const ColumnValues& update_values) {
  if (update_values.empty()) throw host::ValueError("update_values must not be empty");
  Statement statement;
  std::string sql = "UPDATE " + quote_identifier(model.table()) + " SET ";
  bool first = true;
  for (const auto& [name, value] : update_values) {
    const Column& column = model.require(name, "update_values");
    // Stricter than an insert: even a null is refused here for a column the database assigns.
    require_writable(model, column);
    if (!first) sql += ", ";
    first = false;
    sql += quote_identifier(column.name) + " = " + _placeholder(statement.params.size());
    statement.params.push_back(_checked(model, column, value));
  }
  // The filter is appended after the SET list, so its parameters follow the SET values, in the
  // order in which "?" marks are read.
  append_where(
      sql, statement, model, filters, [this](std::size_t i) { return _placeholder(i); },
      [&](const Column& column, const ColumnValue& value) { return _checked(model, column, value); });
  statement.sql = std::move(sql);
  return _execute_update(statement);
}

std::vector<Row> BaseSQLDataStore::read(const TableModel& model, const QueryFilter& filters,
                                        const QueryOptions& options) {
  std::vector<const Column*> selected;
  if (options.columns) {
    for (const std::string& name : *options.columns) selected.push_back(&model.require(name, "columns"));
  } else {
    for (const Column& column : model.columns()) {
      // A column the catalog lacks is left out of a default read, so the returned rows have no
      // entry for it, not a null. Columns named in the options skip this lookup and go into the
      // SELECT as asked.
      if (column.may_be_absent && !has_column(model, column.name)) continue;
      selected.push_back(&column);
    }
  }
  if (selected.empty()) throw host::ValueError("columns must not be empty");
  std::vector<const Column*> order;
  if (options.order_by) order.push_back(&model.require(*options.order_by, "order_by"));
  // then_by also works alone: without order_by it becomes the first and only sort key.
  if (options.then_by) order.push_back(&model.require(*options.then_by, "then_by"));

  Statement statement;
  std::string sql = "SELECT ";
  // `types` runs parallel to `selected`: index i means the same column in the SELECT list, in
  // `types` and in each result row, which is how values get their names back below.
  std::vector<ColumnType> types;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (i) sql += ", ";
    sql += quote_identifier(selected[i]->name);
    types.push_back(selected[i]->type);
  }
  sql += " FROM " + quote_identifier(model.table());
  append_where(
      sql, statement, model, filters, [this](std::size_t i) { return _placeholder(i); },
      [&](const Column& column, const ColumnValue& value) { return _checked(model, column, value); });
  const char* joiner = " ORDER BY ";
  for (const Column* column : order) {
    // One direction applies to both keys: order_desc gives "a" DESC, "b" DESC.
    sql += joiner + quote_identifier(column->name) + (options.order_desc ? " DESC" : " ASC");
    joiner = ", ";
  }
  statement.sql = std::move(sql);

  std::vector<Row> rows;
  for (std::vector<ColumnValue>& values : _execute_select(statement, types)) {
    Row row;
    for (std::size_t i = 0; i < selected.size(); ++i) row.emplace(selected[i]->name, std::move(values[i]));
    rows.push_back(std::move(row));
  }
  return rows;
}

bool BaseSQLDataStore::has_column(const TableModel& model, std::string_view column) {
  const Column& declared = model.require(column, "has_column");
  const auto key = std::make_pair(model.table(), declared.name);
  // The lock is held during the catalog query too, so threads asking at the same time wait and can
  // then use the cached answer. The mutex is not recursive: an engine's _column_exists must not
  // call has_column or the interval accessors.
  std::lock_guard lock(_columns_mutex);
  const auto now = std::chrono::steady_clock::now();
  const auto found = _column_looks.find(key);
  // With a 30 s interval, a column found missing at 0 s is still answered from the cache at 29 s
  // and looked up again at 30 s.
  if (found != _column_looks.end() &&
      (found->second.present || now - found->second.at < _column_recheck_interval)) {
    return found->second.present;
  }
  const bool present = _column_exists(model.table(), declared.name);
  // Reached only when the lookup did not throw, so a failed one caches nothing new. Another
  // "missing" answer restarts the interval.
  _column_looks[key] = {.present = present, .at = now};
  return present;
}

std::chrono::milliseconds BaseSQLDataStore::column_recheck_interval() const {
  std::lock_guard lock(_columns_mutex);
  return _column_recheck_interval;
}

// Takes effect on answers already cached, because entries store the time of the look, not an
// expiry. An interval of zero makes every call for a missing column ask the catalog.
void BaseSQLDataStore::set_column_recheck_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(_columns_mutex);
  _column_recheck_interval = interval;
}

}  // namespace vesk_datastore
