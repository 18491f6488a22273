#include "mem0/utils/files.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string>
#include <filesystem>
#include <utility>
#include <variant>
#include <vector>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/text.hpp"
#include "sqlite/connection.hpp"
#include "sqlite/errors.hpp"

namespace mem0 {

ForeignDatabaseError::ForeignDatabaseError(std::string path, std::string message) : _path(std::move(path)) {
  set_message(std::move(message));
}

DamagedDatabaseError::DamagedDatabaseError(std::string path, std::string message) : _path(std::move(path)) {
  set_message(std::move(message));
}

}  // namespace mem0

namespace mem0::detail {
namespace {

// The tables the engine and the library keep in their files, in every version so far.
constexpr std::array<std::string_view, 3> ENGINE_TABLES{"vector_rows", "history", "history_outbox"};
constexpr std::string_view LIBRARY_TABLE_PREFIX = "vesk_memory_";

bool is_own_table(std::string_view name) {
  return name.starts_with("sqlite_") || name.starts_with(LIBRARY_TABLE_PREFIX) ||
         std::find(ENGINE_TABLES.begin(), ENGINE_TABLES.end(), name) != ENGINE_TABLES.end();
}

// How many foreign tables a refusal names; the rest are counted.
constexpr std::size_t FOREIGN_TABLES_NAMED = 5;
// How many of the integrity check's findings a refusal names: the check stops after them.
constexpr std::size_t DAMAGE_FINDINGS_NAMED = 3;

std::string file_role(std::string_view setting) {
  return setting == "history_db_path" ? "the history file" : "the memory store file";
}

}  // namespace

void create_parent_directories(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) throw host::in_own_words(host::OSError("Cannot create " + parent.string() + ": " + error.message()));
}

void refuse_foreign_database(sqlite::Connection& connection, const std::string& path, std::string_view setting) {
  std::vector<std::string> foreign;
  for (const sqlite::Row& row : connection.execute("SELECT name FROM sqlite_master WHERE type IN ('table', 'view') ORDER BY name")) {
    const auto* name = std::get_if<std::string>(&row[0]);
    if (name != nullptr && !is_own_table(*name)) foreign.push_back(*name);
  }
  if (foreign.empty()) return;
  std::string named;
  for (std::size_t i = 0; i < foreign.size() && i < FOREIGN_TABLES_NAMED; ++i)
    named += (i == 0 ? "" : ", ") + host::py_repr_text(foreign[i]);
  if (foreign.size() > FOREIGN_TABLES_NAMED) named += " and " + std::to_string(foreign.size() - FOREIGN_TABLES_NAMED) + " more";
  const std::string what = file_role(setting);
  throw host::in_own_words(ForeignDatabaseError(
      path, what + " '" + path + "' (" + std::string(setting) + ") holds tables of another program (" + named +
                "), so nothing was written to it; give a path to a new file, or to one the library made"));
}

void refuse_damaged_database(sqlite::Connection& connection, const std::string& path, std::string_view setting) {
  std::vector<std::string> findings;
  try {
    for (const sqlite::Row& row :
         connection.execute("PRAGMA integrity_check(" + std::to_string(DAMAGE_FINDINGS_NAMED) + ")")) {
      const auto* text = std::get_if<std::string>(&row[0]);
      if (text != nullptr && *text != "ok") findings.push_back(host::py_strip(*text));
    }
  } catch (const sqlite::DatabaseError& error) {
    // A file too damaged for the check to run (its header, its schema) is damaged all the same;
    // one SQLite cannot open or read at all keeps its own error.
    if (error.sqlite_errorcode() != SQLITE_CORRUPT && error.sqlite_errorcode() != SQLITE_NOTADB) throw;
    findings.push_back(error.what());
  }
  if (findings.empty()) return;
  std::string named;
  for (const std::string& finding : findings) named += (named.empty() ? "" : "; ") + finding;
  throw host::in_own_words(DamagedDatabaseError(
      path, file_role(setting) + " '" + path + "' (" + std::string(setting) + ") is damaged (SQLite's integrity check: " +
                named + "), so nothing was read from it or written to it. Restore it from a backup taken with SQLite's "
                "backup API or the sqlite3 shell's .backup (a plain copy of a live file may be torn), or save what "
                "it still holds with the sqlite3 shell's .recover into a new file and point the setting there"));
}

}  // namespace mem0::detail
