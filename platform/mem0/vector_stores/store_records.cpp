/*
 * Keeps named texts in one table of the connection's database: a read probes the schema first, a
 * write creates the table if needed, then upserts.
 */
#include "mem0/vector_stores/store_records.hpp"

namespace mem0::store_records {
namespace {

constexpr const char* RECORDS_CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS store_records (name TEXT PRIMARY KEY, value TEXT NOT NULL)";
constexpr const char* RECORDS_EXIST_SQL =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'store_records'";
constexpr const char* RECORD_READ_SQL = "SELECT value FROM store_records WHERE name = ?";
// Writing "a" then "b" under one name leaves a single row holding "b".
constexpr const char* RECORD_WRITE_SQL =
    "INSERT INTO store_records (name, value) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET value = excluded.value";

}  // namespace

std::optional<std::string> read(sqlite::Connection& db, const std::string& name) {
  // Selecting from a missing table would be an SQLite error; count(*) yields a row even at zero,
  // so begin() has one to read.
  if (sqlite::as_int(db.execute(RECORDS_EXIST_SQL).begin()->at(0)) == 0) return std::nullopt;
  std::optional<sqlite::Row> row = db.execute(RECORD_READ_SQL, {name}).fetchone();
  if (!row) return std::nullopt;
  // A blob in the column keeps its type despite TEXT affinity, and as_text throws host::TypeError
  // on it.
  return sqlite::as_text(row->at(0));
}

void write(sqlite::Connection& db, const std::string& name, const std::string& value) {
  db.execute(RECORDS_CREATE_SQL);
  db.execute(RECORD_WRITE_SQL, {name, value});
}

}  // namespace mem0::store_records
