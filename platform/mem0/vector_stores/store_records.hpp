// Internal to mem0; do not include directly.
//
// A store file's named records: facts about the file as a whole that its rows do not tell (the
// history file its writes were recorded in, the embedder that wrote its vectors), one text each,
// in the table
//   store_records (name TEXT PRIMARY KEY, value TEXT NOT NULL)
// made by the first write of a record (an open that only reads writes nothing).
//
//   mem0::store_records::write(db, "history_file", "/var/lib/app/history.db");
//   std::optional<std::string> value = mem0::store_records::read(db, "history_file");
//
// Errors: sqlite's (sqlite/errors.hpp), unchanged.
#pragma once

#include <optional>
#include <string>

namespace sqlite {
class Connection;
}

namespace mem0::store_records {

// The record of the history file each collection's latest writes were recorded in: a JSON object
// from collection to the file's canonical path, or IN_MEMORY_HISTORY for a history kept in memory
// (memory/history_file_record.hpp).
inline constexpr const char* HISTORY_FILE = "history_file";
inline constexpr const char* IN_MEMORY_HISTORY = ":memory:";

// The record `name`, or nothing when the file has none (or no table of records yet).
std::optional<std::string> read(sqlite::Connection& db, const std::string& name);
// Sets the record `name` to `value`, making the table where the file has none. Run it inside
// the caller's write transaction.
void write(sqlite::Connection& db, const std::string& name, const std::string& value);

}  // namespace mem0::store_records
