/*
 * Checks an SQLite file before the engine relies on it, and words the refusals. One group of
 * functions compares the schema with the tables known to be the library's and raises
 * ForeignDatabaseError for others. Another runs SQLite's own checks, gathers their findings in a
 * shared list and raises DamagedDatabaseError through one common function. The rest prepares the
 * parent directory, warns of a leftover restore copy and adds the file's name to SQLite's errors.
 * The connection is the caller's throughout, and `setting` decides how a message describes the
 * file.
 */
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
#include "vesk_core/logging.hpp"

namespace mem0 {

// The message is set in the body because host::ValueError is a virtual base, which the most
// derived class constructs.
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
constexpr std::array<std::string_view, 4> ENGINE_TABLES{"vector_rows", "history", "history_outbox", "store_records"};
constexpr std::string_view LIBRARY_TABLE_PREFIX = "vesk_memory_";

// The chat-history store's tables, with the columns their first migration makes (the library's
// chat_history_manager/schema/migrations): one SQLite file may hold the chat history beside the
// engine's tables. A table of either name without all of these columns is another program's.
struct ChatHistoryTable {
  std::string_view name;
  // The size fits both lists exactly. A shorter list would be padded with empty names, which the
  // comparison would then demand as columns, so a table of another length needs a change here.
  std::array<std::string_view, 11> columns;
};
constexpr std::array<ChatHistoryTable, 2> CHAT_HISTORY_TABLES{{
    {"messages",
     {"id", "conversation_id", "organization_id", "role", "content", "parent_id", "created_time", "is_active",
      "feedback", "source", "metadata_"}},
    {"conversations",
     {"id", "user_id", "chatbot_id", "organization_id", "title", "created_time", "updated_time", "is_active",
      "is_anonymized", "old_username", "metadata_"}},
}};

std::vector<std::string> columns_of(sqlite::Connection& connection, const std::string& table) {
  std::vector<std::string> columns;
  for (const sqlite::Row& row : connection.execute("SELECT name FROM pragma_table_info(?)", {table})) {
    if (const auto* name = std::get_if<std::string>(&row[0])) columns.push_back(*name);
  }
  return columns;
}

// Names are tested first and settle most cases without another query; "sqlite_" is the prefix
// SQLite reserves for its internal tables. Only the chat-history names need their columns read,
// and a view called "messages" is foreign whatever its columns.
bool is_own_table(sqlite::Connection& connection, const std::string& name, const std::string& type) {
  if (name.starts_with("sqlite_") || name.starts_with(LIBRARY_TABLE_PREFIX) ||
      std::find(ENGINE_TABLES.begin(), ENGINE_TABLES.end(), name) != ENGINE_TABLES.end()) {
    return true;
  }
  return type == "table" && is_library_table(name, columns_of(connection, name));
}

// How many foreign tables a refusal names; the rest are counted.
constexpr std::size_t FOREIGN_TABLES_NAMED = 5;
// How many of the integrity check's findings a refusal names: the check stops after them.
constexpr std::size_t DAMAGE_FINDINGS_NAMED = 3;

// Any setting other than the two tested here is described as the memory store file.
std::string file_role(std::string_view setting) {
  if (setting == "backup") return "the backup";
  return setting == "history_db_path" ? "the history file" : "the memory store file";
}

const auto& files_logger() {
  static const auto logger = vesk_core::LoggerManager().get_logger("mem0.utils.files");
  return logger;
}

}  // namespace

void warn_stopped_restore(const std::string& path, std::string_view setting) {
  // Beside the file itself, where a restore through a symbolic link writes its copy.
  std::error_code unresolved;
  // weakly_canonical also resolves a path whose last parts do not exist. If /a/x.db links to
  // /b/y.db, the copy looked for is /b/y.db.restoring. When resolving fails, the path is used as
  // given.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, unresolved);
  const std::string copy = (unresolved ? path : canonical.string()) + ".restoring";
  std::error_code missing;
  // With the error_code overload a failed look-up counts as "no leftover" instead of throwing, so
  // the warning cannot stop the caller.
  if (!std::filesystem::exists(copy, missing)) return;
  files_logger()->warning("database_restore_stopped file=%s setting=%s leftover=%s cause=a restore of the file was "
                          "stopped before its end: the file holds its state from before that restore, not the backup's; "
                          "restore it again (the leftover is replaced) or remove the leftover",
                          path.c_str(), std::string(setting).c_str(), copy.c_str());
}

void create_parent_directories(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "history.db" has an empty parent, and create_directories would report an
  // error for an empty path.
  if (parent.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) throw host::in_own_words(host::OSError("Cannot create " + parent.string() + ": " + error.message()));
}

bool is_library_table(std::string_view name, const std::vector<std::string>& columns) {
  for (const ChatHistoryTable& table : CHAT_HISTORY_TABLES) {
    if (table.name != name) continue;
    // Extra columns are allowed, so a table that later migrations have widened still passes; one
    // missing column makes it foreign.
    return std::all_of(table.columns.begin(), table.columns.end(), [&](std::string_view column) {
      return std::find(columns.begin(), columns.end(), column) != columns.end();
    });
  }
  return false;
}

void refuse_foreign_database(sqlite::Connection& connection, const std::string& path, std::string_view setting) {
  std::vector<std::string> foreign;
  // Sorting by name keeps the message the same from run to run. An empty database returns no rows
  // and so passes.
  for (const sqlite::Row& row : connection.execute("SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') ORDER BY name")) {
    const auto* name = std::get_if<std::string>(&row[0]);
    const auto* type = std::get_if<std::string>(&row[1]);
    if (name != nullptr && !is_own_table(connection, *name, type != nullptr ? *type : "")) foreign.push_back(*name);
  }
  if (foreign.empty()) return;
  std::string named;
  for (std::size_t i = 0; i < foreign.size() && i < FOREIGN_TABLES_NAMED; ++i)
    named += (i == 0 ? "" : ", ") + host::py_repr_text(foreign[i]);
  // With seven foreign tables the message lists the first five and ends in " and 2 more".
  if (foreign.size() > FOREIGN_TABLES_NAMED) named += " and " + std::to_string(foreign.size() - FOREIGN_TABLES_NAMED) + " more";
  const std::string what = file_role(setting);
  throw host::in_own_words(ForeignDatabaseError(
      path, what + " '" + path + "' (" + std::string(setting) + ") holds tables of another program (" + named +
                "), so nothing was written to it; give a path to a new file, or to one the library made"));
}

// Builds a new error for the caller to throw. The extended result code is carried over, so
// handlers that branch on the code still work after the message has grown.
sqlite::OperationalError naming_file(const sqlite::OperationalError& error, const std::string& path,
                                     std::string_view setting) {
  std::string message = error.message() + ": " + file_role(setting) + " '" + path + "' (" + std::string(setting) + ")";
  // The advice about choosing another path fits only a file that is not a database; other
  // failures, such as one that cannot be opened, get just the file's name.
  if (error.sqlite_errorcode() == SQLITE_NOTADB)
    message += " is no SQLite database; give a path to a new file, or to one the library made";
  return sqlite::OperationalError(std::move(message), error.sqlite_extended_errorcode());
}

namespace {

// What `pragma` (an integrity check, which answers "ok" or its findings) finds wrong in the
// database open on `connection`; a file too damaged for the check to run (its header, its
// schema) is damaged all the same, one SQLite cannot open or read at all keeps its own error.
void add_findings(sqlite::Connection& connection, const std::string& pragma, std::vector<std::string>& findings) {
  try {
    for (const sqlite::Row& row : connection.execute(pragma)) {
      const auto* text = std::get_if<std::string>(&row[0]);
      // The limit applies to the list as a whole, so findings from earlier calls with the same
      // list use up the room of later ones.
      if (text != nullptr && *text != "ok" && findings.size() < DAMAGE_FINDINGS_NAMED) findings.push_back(host::py_strip(*text));
    }
  } catch (const sqlite::DatabaseError& error) {
    // Other codes, such as a busy database, say nothing about damage and go on to the caller
    // unchanged.
    if (error.sqlite_errorcode() != SQLITE_CORRUPT && error.sqlite_errorcode() != SQLITE_NOTADB) throw;
    findings.push_back(error.what());
  }
}

[[noreturn]] void refuse_damaged(const std::string& path, std::string_view setting, std::string_view check,
                                 const std::vector<std::string>& findings) {
  std::string named;
  for (const std::string& finding : findings) named += (named.empty() ? "" : "; ") + finding;
  throw host::in_own_words(DamagedDatabaseError(
      path, file_role(setting) + " '" + path + "' (" + std::string(setting) + ") is damaged (" + std::string(check) +
                ": " + named + "), so nothing was read from it or written to it. Restore it from a backup taken with "
                "SQLite's backup API or the sqlite3 shell's .backup (a plain copy of a live file may be torn), or save "
                "what it still holds with the sqlite3 shell's .recover into a new file and point the setting there"));
}

}  // namespace

void refuse_damaged_database(sqlite::Connection& connection, const std::string& path, std::string_view setting) {
  std::vector<std::string> findings;
  // The number in parentheses makes SQLite stop after that many findings, which shortens the check
  // of a badly damaged file.
  add_findings(connection, "PRAGMA integrity_check(" + std::to_string(DAMAGE_FINDINGS_NAMED) + ")", findings);
  if (!findings.empty()) refuse_damaged(path, setting, "SQLite's integrity check", findings);
}

void refuse_damaged_pages(sqlite::Connection& connection, const std::string& path, std::string_view setting,
                          std::string_view counted_table) {
  std::vector<std::string> findings;
  add_findings(connection, "PRAGMA quick_check(" + std::to_string(DAMAGE_FINDINGS_NAMED) + ")", findings);
  // Structural damage is refused here, before the slower comparisons of rows with indexes below
  // begin.
  if (!findings.empty()) refuse_damaged(path, setting, "SQLite's quick check", findings);
  // The other tables that have indexes, each checked whole: small beside the counted one.
  std::vector<std::string> tables;
  // Reading the schema can itself hit a damaged page. That is recorded as a finding, just as
  // add_findings does, so the caller gets the same refusal.
  try {
    for (const sqlite::Row& row : connection.execute(
             "SELECT DISTINCT tbl_name FROM sqlite_master WHERE type = 'index' AND tbl_name != ? ORDER BY tbl_name",
             {std::string(counted_table)})) {
      if (const auto* name = std::get_if<std::string>(&row[0])) tables.push_back(*name);
    }
  } catch (const sqlite::DatabaseError& error) {
    if (error.sqlite_errorcode() != SQLITE_CORRUPT && error.sqlite_errorcode() != SQLITE_NOTADB) throw;
    findings.push_back(error.what());
  }
  for (const std::string& table : tables) {
    // Once the list is full, checking further tables could not change the message.
    if (findings.size() >= DAMAGE_FINDINGS_NAMED) break;
    std::string quoted = "'";
    for (const char c : table) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    add_findings(connection, "PRAGMA integrity_check(" + quoted + "')", findings);
  }
  if (!findings.empty()) refuse_damaged(path, setting, "SQLite's integrity check", findings);
}

// Takes two counts the caller has already made and does no reading itself. Equal counts pass; they
// show that the totals agree, not that each row has its own entry.
void refuse_miscounted_rows(const std::string& path, std::string_view setting, std::string_view index,
                            std::string_view rows, std::size_t read, std::size_t indexed) {
  if (read == indexed) return;
  const std::string of_rows = std::to_string(read) + " " + std::string(rows);
  // The larger count picks the wording, and the unsigned subtraction runs only when `read` is
  // larger, so it cannot wrap. Reading 10 rows against 7 entries gives "3 of the 10 ... missing";
  // 7 against 10 gives "holds 10 entries for the 7 ...".
  const std::string finding =
      read > indexed ? std::to_string(read - indexed) + " of the " + of_rows + " missing from index " +
                           std::string(index) + " (it holds " + std::to_string(indexed) + ")"
                     : "index " + std::string(index) + " holds " + std::to_string(indexed) + " entries for the " + of_rows;
  refuse_damaged(path, setting, "its rows read against their index", {finding});
}

}  // namespace mem0::detail
