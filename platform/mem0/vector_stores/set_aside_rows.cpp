/*
 * Keeps the rows that failed the check in a map ordered by id and turns them into log warnings.
 * The public warning methods only choose which rows to name, and _warn writes the lines and
 * applies the cap. They pass pointers into the map, so it must not change until the warning is
 * written.
 */
#include "mem0/vector_stores/set_aside_rows.hpp"

#include <algorithm>
#include <utility>

#include "vesk_core/logging.hpp"

namespace mem0 {
namespace {

const auto& set_aside_logger() {
  static const auto logger = vesk_core::LoggerManager().get_logger("mem0.vector_stores.memory");
  return logger;
}

}  // namespace

SetAsideRows::SetAsideRows(std::string file, std::string collection)
    : _file(std::move(file)), _collection(std::move(collection)) {}

std::vector<SetAsideRows::Row> SetAsideRows::rows() const {
  std::vector<Row> rows;
  rows.reserve(_rows.size());
  for (const auto& [id, row] : _rows) rows.push_back(row);
  return rows;
}

void SetAsideRows::add(Row row) {
  // Copied first, since a key passed as row.id would refer into the row being moved from. A second
  // row with the same id replaces the first.
  std::string id = row.id;
  _rows.insert_or_assign(std::move(id), std::move(row));
}

const SetAsideRows::Row* SetAsideRows::find(std::string_view id) const {
  // The map's std::less<> compares a string_view directly, so the lookup builds no temporary
  // string.
  const auto found = _rows.find(id);
  return found == _rows.end() ? nullptr : &found->second;
}

bool SetAsideRows::remove(std::string_view id) {
  const auto found = _rows.find(id);
  if (found == _rows.end()) return false;
  _rows.erase(found);
  return true;
}

// With nothing set aside the list is empty and _warn logs nothing.
void SetAsideRows::warn_opened() const {
  std::vector<const Row*> rows;
  rows.reserve(_rows.size());
  for (const auto& [id, row] : _rows) rows.push_back(&row);
  _warn("open", rows);
}

void SetAsideRows::warn_read(std::string_view operation, const Filter& filter) const {
  if (_rows.empty()) return;
  std::vector<const Row*> rows;
  for (const auto& [id, row] : _rows) {
    // A row of unreadable owners may be anyone's: every read could have answered it.
    if (row.payload == nullptr || filter.matches(*row.payload)) rows.push_back(&row);
  }
  _warn(operation, rows);
}

void SetAsideRows::warn_asked(std::string_view operation, const Row& row) const { _warn(operation, {&row}); }

void SetAsideRows::_warn(std::string_view operation, const std::vector<const Row*>& rows) const {
  const auto& logger = set_aside_logger();
  for (std::size_t i = 0; i < rows.size() && i < NAMED_PER_WARNING; ++i) {
    logger->warning("memory_store_row_set_aside operation=%s file=%s collection=%s row_id=%s fault=%s "
                    "cause=the row failed the store's row check when the file was opened and is not served",
                    std::string(operation), _file, _collection, rows[i]->id, rows[i]->fault);
  }
  // With 13 rows, the loop names the first ten by id and this line reports rows=3.
  if (rows.size() > NAMED_PER_WARNING) {
    logger->warning("memory_store_rows_set_aside_more operation=%s file=%s collection=%s rows=%s",
                    std::string(operation), _file, _collection, rows.size() - NAMED_PER_WARNING);
  }
}

}  // namespace mem0
