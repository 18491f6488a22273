#include "vesk_datastore/sql/base_sql_data_store.hpp"

#include "host/errors.hpp"

namespace vesk_datastore {

namespace {

std::pair<ColumnType, ColumnValue> checked(const Column& column, const ColumnValue& value) {
  if (!fits(column.type, value)) {
    throw host::TypeError("Value for column '" + column.name + "' must be " +
                          std::string(to_string(column.type)));
  }
  return {column.type, value};
}

// " WHERE a = ? AND b IS NULL", or nothing for an empty filter.
template <class Placeholder>
void append_where(std::string& sql, BaseSQLDataStore::Statement& statement, const TableModel& model,
                  const QueryFilter& filters, Placeholder&& placeholder) {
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
    sql += " = " + placeholder(statement.params.size());
    statement.params.push_back(checked(column, value));
  }
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

void BaseSQLDataStore::create(const TableModel& model, const std::vector<Row>& rows) {
  std::vector<Statement> statements;
  statements.reserve(rows.size());
  for (const Row& row : rows) {
    for (const auto& entry : row) model.require(entry.first, "row");
    Statement statement;
    std::string names;
    std::string marks;
    for (const Column& column : model.columns()) {
      const auto given = row.find(column.name);
      const bool is_null =
          given == row.end() || std::holds_alternative<std::nullptr_t>(given->second);
      if (is_null && !column.insert_default) continue;  // left null
      const ColumnValue& value = is_null ? *column.insert_default : given->second;
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += quote_identifier(column.name);
      marks += _placeholder(statement.params.size());
      statement.params.push_back(checked(column, value));
    }
    statement.sql = "INSERT INTO " + quote_identifier(model.table()) + " (" + names +
                    ") VALUES (" + marks + ")";
    if (names.empty()) statement.sql = "INSERT INTO " + quote_identifier(model.table()) + " DEFAULT VALUES";
    statements.push_back(std::move(statement));
  }
  if (statements.empty()) return;
  _execute_in_transaction(statements);
}

std::int64_t BaseSQLDataStore::update(const TableModel& model, const QueryFilter& filters,
                                      const ColumnValues& update_values) {
  if (update_values.empty()) throw host::ValueError("update_values must not be empty");
  Statement statement;
  std::string sql = "UPDATE " + quote_identifier(model.table()) + " SET ";
  bool first = true;
  for (const auto& [name, value] : update_values) {
    const Column& column = model.require(name, "update_values");
    if (!first) sql += ", ";
    first = false;
    sql += quote_identifier(column.name) + " = " + _placeholder(statement.params.size());
    statement.params.push_back(checked(column, value));
  }
  append_where(sql, statement, model, filters, [this](std::size_t i) { return _placeholder(i); });
  statement.sql = std::move(sql);
  return _execute_update(statement);
}

std::vector<Row> BaseSQLDataStore::read(const TableModel& model, const QueryFilter& filters,
                                        const QueryOptions& options) {
  std::vector<const Column*> selected;
  if (options.columns) {
    for (const std::string& name : *options.columns) selected.push_back(&model.require(name, "columns"));
  } else {
    for (const Column& column : model.columns()) selected.push_back(&column);
  }
  if (selected.empty()) throw host::ValueError("columns must not be empty");
  const Column* order =
      options.order_by ? &model.require(*options.order_by, "order_by") : nullptr;

  Statement statement;
  std::string sql = "SELECT ";
  std::vector<ColumnType> types;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (i) sql += ", ";
    sql += quote_identifier(selected[i]->name);
    types.push_back(selected[i]->type);
  }
  sql += " FROM " + quote_identifier(model.table());
  append_where(sql, statement, model, filters, [this](std::size_t i) { return _placeholder(i); });
  if (order) sql += " ORDER BY " + quote_identifier(order->name) + (options.order_desc ? " DESC" : " ASC");
  statement.sql = std::move(sql);

  std::vector<Row> rows;
  for (std::vector<ColumnValue>& values : _execute_select(statement, types)) {
    Row row;
    for (std::size_t i = 0; i < selected.size(); ++i) row.emplace(selected[i]->name, std::move(values[i]));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vesk_datastore
