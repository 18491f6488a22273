// Internal to mem0; do not include directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"

namespace sqlite {
class Connection;
}

namespace mem0 {

// An SQLite file the engine was pointed at holds tables of another program. Refused before
// anything is written to it: the engine would otherwise add its own tables to that database.
class ForeignDatabaseError : public virtual host::ValueError {
 public:
  ForeignDatabaseError(std::string path, std::string message);
  std::string class_name() const override { return "ForeignDatabaseError"; }
  std::string module_name() const override { return "mem0.utils.files"; }
  // The file refused.
  const std::string& path() const noexcept { return _path; }

 private:
  std::string _path;
};

}  // namespace mem0

namespace mem0::detail {

// Creates the missing parent directories of the file at `path` (nothing for a bare file
// name). Throws host::OSError when they cannot be made.
void create_parent_directories(const std::string& path);

// Whether a table named `name` with `columns` is one of the library's chat-history tables
// ("messages", "conversations" with every column their first migration makes).
bool is_library_table(std::string_view name, const std::vector<std::string>& columns);

// Raises ForeignDatabaseError when the database open on `connection` (the file `path`, which
// `setting` names: "memory store path", "history_db_path") holds a table that is none of the
// engine's ("vector_rows", "history", "history_outbox", "store_records", and the library's own "vesk_memory_*",
// and the chat history's "messages" and "conversations", is_library_table):
// "the history file '/x/app.db' (history_db_path) holds tables of another program (customers,
// orders); give a path to a file of the library's own". A new, empty file and a file of the
// engine's, earlier versions' included, pass. Reads the schema only.
void refuse_foreign_database(sqlite::Connection& connection, const std::string& path, std::string_view setting);

}  // namespace mem0::detail
