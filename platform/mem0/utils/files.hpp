// Internal to mem0; do not include directly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"

namespace sqlite {
class Connection;
class OperationalError;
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

// An SQLite file the engine was pointed at fails SQLite's integrity check (a torn copy of a live
// file, a disk fault). Refused before anything is written to it: answers read from a damaged
// index are wrong, and writes into one spread the damage.
class DamagedDatabaseError : public virtual host::ValueError {
 public:
  DamagedDatabaseError(std::string path, std::string message);
  std::string class_name() const override { return "DamagedDatabaseError"; }
  std::string module_name() const override { return "mem0.utils.files"; }
  // The file refused.
  const std::string& path() const noexcept { return _path; }

 private:
  std::string _path;
};

}  // namespace mem0

namespace mem0::detail {

// Names in a warning a copy "<path>.restoring" a stopped restore left beside the file at `path`
// (which `setting` names): the file kept its state from before that restore.
void warn_stopped_restore(const std::string& path, std::string_view setting);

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

// Raises DamagedDatabaseError when the database open on `connection` fails SQLite's
// `PRAGMA integrity_check` (every page, every row against every index; quick_check would miss
// a row absent from an index): "the memory store file '/x/v.db' (memory store path) is damaged:
// row 1186 missing from index sqlite_autoindex_vector_rows_1; nothing was written to it. ...",
// naming up to a few of SQLite's findings and what to do. Reads only. Measured
// (bench/memory_store_owners_bench.cpp, BM_OpenMillionOwners): 2.2 s on a file of a million
// memories (916 MB) whose open took 16.2 s; quick_check 0.8 s.
void refuse_damaged_database(sqlite::Connection& connection, const std::string& path, std::string_view setting);

// The cheaper check of a file whose largest table the caller reads whole as it opens (the
// embedded store's rows): raises DamagedDatabaseError when the database fails SQLite's
// `PRAGMA quick_check` (every page read once: each table's and index's structure, every page
// accounted for) or, for each other table that has indexes, `PRAGMA integrity_check(<table>)`
// (its rows against its indexes). What quick_check leaves out for `counted_table`, a row
// missing from its index (a torn copy's usual fault), the caller finds by counting the rows it
// reads against the index's count: refuse_miscounted_rows. Reads only. Measured
// (bench/memory_store_file_bench.cpp, BM_OpenFileStoreRows): see docs/storage-layout.md.
void refuse_damaged_pages(sqlite::Connection& connection, const std::string& path, std::string_view setting,
                          std::string_view counted_table);

// Raises DamagedDatabaseError when `read` rows (`rows`: "rows of collection 'mem0'") were read
// from a table whose index `index` counts `indexed` of them: "the memory store file '/x/v.db'
// (memory store path) is damaged (its rows read against their index: 1 of the 4 rows of
// collection 'mem0' missing from index sqlite_autoindex_vector_rows_1 (it holds 3)), ...".
void refuse_miscounted_rows(const std::string& path, std::string_view setting, std::string_view index,
                            std::string_view rows, std::size_t read, std::size_t indexed);

// `error` as SQLite gave it ("file is not a database", "unable to open database file"), which
// names no file, with the file and the setting that named it: "file is not a database: the
// history file '/x/notes.txt' (history_db_path) is no SQLite database; give a path to a new
// file, or to one the library made". The same kind and result code.
sqlite::OperationalError naming_file(const sqlite::OperationalError& error, const std::string& path,
                                     std::string_view setting);

}  // namespace mem0::detail
