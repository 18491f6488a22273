// The vocabulary of the SQL data stores: typed columns, table models, rows, filters and
// read options.
//
//   const vesk_datastore::TableModel notes("notes", {{"id", ColumnType::text},
//                                                    {"pinned", ColumnType::boolean, false}},
//                                          "id");
//   store.create(notes, {{{"id", std::string("n1")}}});          // pinned takes false
//   auto rows = store.read(notes, {.conditions = {{"pinned", false}}});
//
// Every table and column name that reaches SQL comes from a TableModel; a name the model does
// not declare is refused with host::ValueError before any SQL is written.
// NOTE: build text values from std::string: a string literal would also convert to bool.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/clock.hpp"

namespace vesk_datastore {

enum class ColumnType { text, boolean, integer, floating, datetime };

// "text", "boolean", "integer", "floating", "datetime".
std::string_view to_string(ColumnType type) noexcept;

// A time column value: a UTC instant, stored without a zone. A class of its own with a
// user-provided copy, not host::UtcTime itself: libstdc++ 12 takes a variant whose alternatives
// are all trivially copyable or std::string for "never valueless", and its copy constructor then
// crashes when the string's copy runs out of memory (see sqlite::Blob). With this alternative
// among them, copying a ColumnValue raises std::bad_alloc instead.
struct ColumnTime {
  ColumnTime(host::UtcTime instant) noexcept : time(instant) {}  // NOLINT: implicit on purpose
  ColumnTime(const ColumnTime& other) noexcept : time(other.time) {}
  ColumnTime& operator=(const ColumnTime& other) noexcept {
    time = other.time;
    return *this;
  }
  friend bool operator==(const ColumnTime& a, const ColumnTime& b) noexcept { return a.time == b.time; }

  host::UtcTime time;
};

// One stored value.
using ColumnValue = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, ColumnTime>;

// Whether `value` can be stored in a column of `type`: null always, an integer also in a
// floating column.
bool fits(ColumnType type, const ColumnValue& value) noexcept;

struct Column {
  std::string name;
  ColumnType type = ColumnType::text;
  // Written on insert when a row gives no value or a null value for the column.
  std::optional<ColumnValue> insert_default;
  // Filled by the database itself on insert (an identity or a trigger): rows and updates never
  // give it a value; reads, filters and ordering use it like any other column.
  bool assigned_by_database = false;
  // Added by a later migration, so a database set up before it may lack the column: a read of
  // every column leaves it out while the database does not have it (BaseSQLDataStore::has_column).
  bool may_be_absent = false;
};

// A table: its name, its columns in declaration order and its primary-key column.
class TableModel {
 public:
  // Throws host::ValueError when `key` is not one of `columns` or a column name repeats.
  TableModel(std::string table, std::vector<Column> columns, std::string key);

  const std::string& table() const noexcept { return _table; }
  const std::vector<Column>& columns() const noexcept { return _columns; }
  const std::string& key() const noexcept { return _key; }

  // The column named `name`, or null.
  const Column* find(std::string_view name) const noexcept;
  // The column named `name`. Throws host::ValueError
  // "Unknown column '<name>' for table '<table>' in <where>" otherwise.
  const Column& require(std::string_view name, std::string_view where) const;

 private:
  std::string _table;
  std::vector<Column> _columns;
  std::string _key;
};

// One row: column name to value. On insert an absent or null column takes its default.
using Row = std::map<std::string, ColumnValue, std::less<>>;

// Ordered column-value pairs: equality conditions, or the new values of an update.
using ColumnValues = std::vector<std::pair<std::string, ColumnValue>>;

// Rows match when every condition holds; a null condition matches a null column.
struct QueryFilter {
  ColumnValues conditions;
};

struct QueryOptions {
  // The columns each read row holds; every column of the model when absent.
  std::optional<std::vector<std::string>> columns;
  // The column rows are sorted by; the store's order when absent.
  std::optional<std::string> order_by;
  // The column that sorts rows tying on `order_by`, in the same direction.
  std::optional<std::string> then_by;
  bool order_desc = false;
};

}  // namespace vesk_datastore
