// Named records a store file keeps beside its rows, one text each, in the table
// store_records (name TEXT PRIMARY KEY, value TEXT NOT NULL): what the store must know about
// itself across restarts (which embedder wrote its vectors, say).
//
//   store_records::write(db, "embedder.mem0", text);       // inside the caller's transaction
//   std::optional<std::string> text = store_records::read(db, "embedder.mem0");
//
// The table is made by the first write: a file of an earlier version, or one only read, is
// left as it is.
#pragma once

#include <optional>
#include <string>

#include "sqlite/connection.hpp"

namespace mem0::store_records {

// The record `name`, or nothing when the file holds none (no table yet included).
std::optional<std::string> read(sqlite::Connection& db, const std::string& name);
// Sets the record `name` to `value`, making the table when the file has none.
void write(sqlite::Connection& db, const std::string& name, const std::string& value);

}  // namespace mem0::store_records
