#include "mem0/utils/files.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>
#include <variant>
#include <vector>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/text.hpp"
#include "sqlite/connection.hpp"

namespace mem0 {

ForeignDatabaseError::ForeignDatabaseError(std::string path, std::string message) : _path(std::move(path)) {
  set_message(std::move(message));
}

}  // namespace mem0

namespace mem0::detail {
namespace {

// The tables the engine and the library keep in their files, in every version so far.
constexpr std::array<std::string_view, 4> ENGINE_TABLES{"vector_rows", "history", "history_outbox", "store_records"};
constexpr std::string_view LIBRARY_TABLE_PREFIX = "vesk_memory_";

bool is_own_table(std::string_view name) {
  return name.starts_with("sqlite_") || name.starts_with(LIBRARY_TABLE_PREFIX) ||
         std::find(ENGINE_TABLES.begin(), ENGINE_TABLES.end(), name) != ENGINE_TABLES.end();
}

// How many foreign tables a refusal names; the rest are counted.
constexpr std::size_t FOREIGN_TABLES_NAMED = 5;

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
  const std::string what = setting == "history_db_path" ? "the history file" : "the memory store file";
  throw host::in_own_words(ForeignDatabaseError(
      path, what + " '" + path + "' (" + std::string(setting) + ") holds tables of another program (" + named +
                "), so nothing was written to it; give a path to a new file, or to one the library made"));
}

}  // namespace mem0::detail
