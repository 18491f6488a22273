// SetAsideRows: the rows of an embedded store's file that failed the row check at the open
// (vector_stores/stored_row_check.hpp). Such a row is never served and never dropped: it stays in
// the file as it is, and every read that could have answered it names it in a warning, so no
// answer is short without a word. A row whose owners are readable is named by the reads of those
// owners alone; one whose owners cannot be read (its payload not JSON, or an owner not a text)
// by every read, as it may be anyone's.
//
//   SetAsideRows set_aside(path, collection);
//   set_aside.add({.id = "m1", .fault = "a vector of 60 dimensions; the store's are 64", .payload = p});
//   set_aside.warn_read("list", filter);   // names m1 when the filter could admit it
//
// NOTE: not thread-safe on its own: the store guards it with its rows' lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "mem0/vector_stores/filters.hpp"

namespace mem0 {

class SetAsideRows {
 public:
  // The most rows one warning names, each on its line; the rest are counted on one more.
  static constexpr std::size_t NAMED_PER_WARNING = 10;

  struct Row {
    std::string id;
    std::string fault;
    // The row's payload when its owners are readable (a mapping, owners texts), else null.
    std::shared_ptr<const host::Json> payload;
  };

  SetAsideRows(std::string file, std::string collection);

  void add(Row row);
  bool empty() const noexcept { return _rows.empty(); }
  std::size_t size() const noexcept { return _rows.size(); }
  // The row set aside under `id`, or null.
  const Row* find(std::string_view id) const;
  // Forgets the row of `id` (written again, or deleted from the file): whether there was one.
  bool remove(std::string_view id);
  void clear() noexcept { _rows.clear(); }
  // Every row set aside, by id.
  std::vector<Row> rows() const;

  // Names every row set aside, once, as the store opens.
  void warn_opened() const;
  // Names the rows a read of `operation` with `filter` could have answered.
  void warn_read(std::string_view operation, const Filter& filter) const;
  // Names one row a read or write of `operation` asked for by its id.
  void warn_asked(std::string_view operation, const Row& row) const;

 private:
  void _warn(std::string_view operation, const std::vector<const Row*>& rows) const;

  const std::string _file;
  const std::string _collection;
  std::map<std::string, Row, std::less<>> _rows;  // by id
};

}  // namespace mem0
