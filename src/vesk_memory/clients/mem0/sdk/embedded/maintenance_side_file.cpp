/*
 * Opens the SQLite file kept beside a store file and turns each problem found there into one
 * refusal that names the path and the cause. Opening checks the file, binds it to its store
 * through a stamp row and records its identity on disk. Later checks compare that identity with
 * whatever stands at the path, because an open connection goes on working on a file that has been
 * unlinked or replaced. Commits are flushed by default; write_unflushed lifts that for a single
 * write and then restores it.
 */
#include "vesk_memory/clients/mem0/sdk/embedded/maintenance_side_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "sqlite/errors.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

// Part of the name on disk: under another suffix, records already kept would not be found.
constexpr const char* MAINTENANCE_SIDE_FILE_SUFFIX = "-maintenance-retry";
// The retry store's and the put-back records' connections share the file: a write waits for
// the other's.
constexpr auto MAINTENANCE_SIDE_FILE_BUSY_TIMEOUT = std::chrono::seconds(5);
constexpr const char* SIDE_FILE_STAMP_TABLE = "vesk_memory_maintenance_side_file";
constexpr const char* SIDE_FILE_STAMP_STORE = "store_file";

[[noreturn]] void refuse_side_file(const std::string& path, const std::string& cause) {
  throw host::in_own_words(host::RuntimeError("the maintenance side file " + path + " " + cause +
                                              "; the run changes no memory until it is mended"));
}

// Resolves links so that each route to a store gives one side file: with /data/link.db pointing to
// /data/mem.db, both give /data/mem.db plus the suffix. A path that cannot be resolved is used as
// given.
std::string canonical_path(const std::string& path) {
  std::error_code unresolved;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, unresolved);
  return unresolved ? path : canonical.string();
}

// Looks at the mode bits alone, whoever the process runs as; a read-only mount shows up later, as
// an SQLite error.
bool writable_by_mode(const struct stat& info) { return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0; }

std::optional<std::string> stamped_store_file(sqlite::Connection& db) {
  bool stamped = false;
  for (const sqlite::Row& row :
       db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(SIDE_FILE_STAMP_TABLE)})) {
    (void)row;
    stamped = true;
  }
  // Selecting from a missing table would raise an error, so a file without a stamp is recognised
  // here first.
  if (!stamped) return std::nullopt;
  for (const sqlite::Row& row : db.execute(std::string("SELECT value FROM ") + SIDE_FILE_STAMP_TABLE + " WHERE name = ?",
                                           {std::string(SIDE_FILE_STAMP_STORE)})) {
    return sqlite::as_text(row[0]);
  }
  return std::nullopt;
}

void stamp_store_file(sqlite::Connection& db, const std::string& store_file) {
  db.execute(std::string("CREATE TABLE IF NOT EXISTS ") + SIDE_FILE_STAMP_TABLE +
             " (name TEXT PRIMARY KEY, value TEXT NOT NULL)");
  db.execute(std::string("INSERT OR REPLACE INTO ") + SIDE_FILE_STAMP_TABLE + " (name, value) VALUES (?, ?)",
             {std::string(SIDE_FILE_STAMP_STORE), store_file});
}

// Another store file's side file: stamped for a store file that still stands elsewhere.
bool stamped_for_another_store(const std::string& stamped, const std::string& store_file) {
  if (stamped == store_file) return false;
  std::error_code error;
  // With a stamp of /a/s.db and a store now at /b/s.db, a missing /a/s.db means both files moved,
  // and the caller stamps anew; if it still stands as a different file, the side file is a copy.
  if (!std::filesystem::exists(stamped, error)) return false;  // moved here with its store file
  return !std::filesystem::equivalent(stamped, store_file, error);
}

}  // namespace

std::string embedded_maintenance_side_file(const std::string& store_file) {
  return canonical_path(store_file) + MAINTENANCE_SIDE_FILE_SUFFIX;
}

MaintenanceSideFile open_embedded_maintenance_side_file(const std::string& side_file, const std::string& store_file) {
  struct stat before {};
  // Taken before connecting, which can create the file. SQLite accepts an empty file as a new
  // database, so lost records would otherwise go unnoticed.
  const bool existed = ::stat(side_file.c_str(), &before) == 0;
  if (existed) {
    if (!writable_by_mode(before)) refuse_side_file(side_file, "is read-only");
    if (before.st_size == 0) refuse_side_file(side_file, "is empty (truncated): the records it held are gone");
  }
  std::shared_ptr<sqlite::Connection> db;
  try {
    db = sqlite::connect(side_file, MAINTENANCE_SIDE_FILE_BUSY_TIMEOUT);
    // SQLite may keep another journal mode without failing, so write_unflushed asks for the mode
    // again.
    const sqlite::Cursor mode = db->execute("PRAGMA journal_mode=WAL");
    (void)mode;
    if (existed) {
      const std::optional<sqlite::Row> verdict = db->execute("PRAGMA quick_check").fetchone();
      const std::string said = verdict ? sqlite::as_text(verdict->at(0)) : std::string("no answer");
      if (said != "ok") refuse_side_file(side_file, "is damaged (its integrity check says: " + said + ")");
    }
    const std::string owner = canonical_path(store_file);
    const std::optional<std::string> stamped = stamped_store_file(*db);
    if (stamped && stamped_for_another_store(*stamped, owner)) {
      refuse_side_file(side_file, "belongs to another store file (" + *stamped + "), not to " + owner +
                                      ": it was copied in");
    }
    if (!stamped || *stamped != owner) stamp_store_file(*db, owner);
    // Holds for this connection only and is not stored in the file, so every opening must set it.
    db->execute("PRAGMA synchronous=FULL");
  } catch (const sqlite::Error& error) {
    const std::string code = error.sqlite_errorname();
    if (code == "SQLITE_NOTADB" || code == "SQLITE_CORRUPT") refuse_side_file(side_file, "is damaged: " + error.message());
    if (code == "SQLITE_READONLY" || code == "SQLITE_PERM" || code == "SQLITE_CANTOPEN")
      refuse_side_file(side_file, "cannot be written: " + error.message());
    // Whatever remains, such as a lock held beyond the busy timeout.
    refuse_side_file(side_file, "cannot be used: " + error.message());
  }
  struct stat now {};
  if (::stat(side_file.c_str(), &now) != 0) refuse_side_file(side_file, "vanished as it was opened");
  return MaintenanceSideFile(std::move(db), side_file, host::file_identity(now));
}

void MaintenanceSideFile::check_in_place() const {
  struct stat now {};
  if (::stat(_path.c_str(), &now) != 0) {
    if (errno == ENOENT) refuse_side_file(_path, "was removed while in use");
    refuse_side_file(_path, std::string("cannot be read: ") + std::strerror(errno));
  }
  // Compared before the size, so an empty replacement counts as replaced, in line with
  // lost_from_its_path.
  if (host::file_identity(now) != _identity) refuse_side_file(_path, "was replaced by another file while in use");
  if (now.st_size == 0) refuse_side_file(_path, "was truncated while in use");
  if (!writable_by_mode(now)) refuse_side_file(_path, "was made read-only");
}

bool MaintenanceSideFile::lost_from_its_path() const {
  struct stat now {};
  // Other failures, such as a denied directory, do not prove the file gone. A replacement is not a
  // loss either, so a caller that writes the file anew on true leaves it alone.
  if (::stat(_path.c_str(), &now) != 0) return errno == ENOENT;
  return host::file_identity(now) == _identity && now.st_size == 0;
}

void MaintenanceSideFile::write_unflushed(const std::function<void()>& write) const {
  const std::optional<sqlite::Row> mode = _db->execute("PRAGMA journal_mode").fetchone();
  // Only a log keeps a commit unflushed consistent through a power cut; a rollback journal
  // flushes every commit.
  if (!mode || sqlite::as_text(mode->at(0)) != "wal") {
    write();
    return;
  }
  // SQLite does not change this setting inside a transaction: call with none open, and `write`
  // must commit before it returns.
  _db->execute("PRAGMA synchronous=NORMAL");
  try {
    write();
  } catch (...) {
    // Without this, a failed write would leave later commits on this connection unflushed.
    _db->execute("PRAGMA synchronous=FULL");
    throw;
  }
  _db->execute("PRAGMA synchronous=FULL");
}

}  // namespace vesk_memory::memory_maintenance
