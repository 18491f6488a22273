#include "mem0/vector_stores/store_records.hpp"

#include <variant>

#include "sqlite/connection.hpp"

namespace mem0::store_records {
namespace {

constexpr const char* CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS store_records (name TEXT PRIMARY KEY, value TEXT NOT NULL)";
constexpr const char* HAS_TABLE_SQL = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'store_records'";
constexpr const char* READ_SQL = "SELECT value FROM store_records WHERE name = ?";
constexpr const char* WRITE_SQL =
    "INSERT INTO store_records (name, value) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET value = excluded.value";

}  // namespace

std::optional<std::string> read(sqlite::Connection& db, const std::string& name) {
  // Asked first: a file no record was written to has no table, and reading makes none.
  if (!db.execute(HAS_TABLE_SQL).fetchone()) return std::nullopt;
  for (const sqlite::Row& row : db.execute(READ_SQL, {name})) {
    if (const auto* value = std::get_if<std::string>(&row[0])) return *value;
  }
  return std::nullopt;
}

void write(sqlite::Connection& db, const std::string& name, const std::string& value) {
  db.execute(CREATE_SQL);
  db.execute(WRITE_SQL, {name, value});
}

}  // namespace mem0::store_records
