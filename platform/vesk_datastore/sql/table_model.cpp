/*
 * Checks a table's description once, when the model is built, and afterwards answers lookups by
 * column name. The constructor uses fits() to test defaults and find() to test the key, so a
 * finished model has distinct column names and a key among them.
 */
#include "vesk_datastore/sql/table_model.hpp"

#include <set>

#include "host/errors.hpp"

namespace vesk_datastore {

std::string_view to_string(ColumnType type) noexcept {
  switch (type) {
    case ColumnType::text: return "text";
    case ColumnType::boolean: return "boolean";
    case ColumnType::integer: return "integer";
    case ColumnType::floating: return "floating";
    case ColumnType::datetime: return "datetime";
  }
  return "text";
}

bool fits(ColumnType type, const ColumnValue& value) noexcept {
  if (std::holds_alternative<std::nullptr_t>(value)) return true;
  switch (type) {
    case ColumnType::text: return std::holds_alternative<std::string>(value);
    case ColumnType::boolean: return std::holds_alternative<bool>(value);
    case ColumnType::integer: return std::holds_alternative<std::int64_t>(value);
    // The widening goes one way: an integer 3 fits a floating column, but 3.0 does not fit an
    // integer one.
    case ColumnType::floating:
      return std::holds_alternative<double>(value) || std::holds_alternative<std::int64_t>(value);
    case ColumnType::datetime: return std::holds_alternative<ColumnTime>(value);
  }
  return false;
}

TableModel::TableModel(std::string table, std::vector<Column> columns, std::string key)
    : _table(std::move(table)), _columns(std::move(columns)), _key(std::move(key)) {
  // The views point into the names held by _columns, which does not change while the set exists.
  std::set<std::string_view> seen;
  for (const Column& column : _columns) {
    if (!seen.insert(column.name).second) {
      throw host::ValueError("Column '" + column.name + "' repeats in table '" + _table + "'");
    }
    // A default that is itself null passes, since fits() accepts null for every type. An integer 0
    // on a boolean column is refused.
    if (column.insert_default && !fits(column.type, *column.insert_default)) {
      throw host::ValueError("Default of column '" + column.name + "' is not " +
                             std::string(to_string(column.type)));
    }
  }
  // Reads the member because the parameter `key` has been moved from.
  if (!find(_key)) throw host::ValueError("Key '" + _key + "' is no column of table '" + _table + "'");
}

// The pointer refers into this model's own column list, so it must not outlive the model. Names
// are compared exactly, case included.
const Column* TableModel::find(std::string_view name) const noexcept {
  for (const Column& column : _columns) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

const Column& TableModel::require(std::string_view name, std::string_view where) const {
  if (const Column* column = find(name)) return *column;
  throw host::ValueError("Unknown column '" + std::string(name) + "' for table '" + _table +
                         "' in " + std::string(where));
}

}  // namespace vesk_datastore
