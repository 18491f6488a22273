#include "mem0/vector_stores/file_restore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/library_cause.hpp"
#include "mem0/utils/file_holders.hpp"
#include "mem0/utils/files.hpp"
#include "mem0/vector_stores/restore_record.hpp"
#include "mem0/vector_stores/store_file.hpp"
#include "mem0/vector_stores/store_records.hpp"
#include "sqlite/connection.hpp"
#include "sqlite/errors.hpp"
#include "vesk_core/logging.hpp"

namespace mem0 {
namespace {

namespace fs = std::filesystem;

const auto& restore_logger() {
  static const auto logger = vesk_core::LoggerManager().get_logger("mem0.vector_stores.file_restore");
  return logger;
}

[[noreturn]] void refuse_restore(const std::string& what, const std::string& path, int error) {
  throw host::in_own_words(host::OSError("Cannot restore " + path + ": " + what + ": " + std::strerror(error)));
}

// A backup that is not what it would replace: nothing was changed.
[[noreturn]] void refuse_backup(const std::string& backup, const std::string& path, const std::string& cause) {
  throw host::in_own_words(
      host::ValueError("Cannot restore " + path + " from " + backup + ": " + cause + "; nothing was changed"));
}

std::mutex& restore_copy_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::uintmax_t)>& restore_copy_hook_slot() {
  static std::function<void(std::uintmax_t)> hook;
  return hook;
}

// The copy is written a part at a time, so a test can stop a restore in the middle of it.
constexpr std::size_t RESTORE_COPY_PART_BYTES = 1 << 20;

// Writes `backup`'s bytes to `copy` (created or emptied), with the backup's permissions.
void copy_backup(const std::string& backup, const std::string& copy, const std::string& path) {
  const int from = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) refuse_restore("opening the backup " + backup, path, errno);
  struct stat status {};
  if (::fstat(from, &status) != 0) {
    const int error = errno;
    ::close(from);
    refuse_restore("reading the backup " + backup, path, error);
  }
  const int to = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, status.st_mode & 07777);
  if (to < 0) {
    const int error = errno;
    ::close(from);
    refuse_restore("creating " + copy, path, error);
  }
  const auto fail = [&](const std::string& what, int error) {
    ::close(from);
    ::close(to);
    refuse_restore(what, path, error);
  };
  std::function<void(std::uintmax_t)> hook;
  {
    std::lock_guard lock(restore_copy_hook_mutex());
    hook = restore_copy_hook_slot();
  }
  std::vector<char> part(RESTORE_COPY_PART_BYTES);
  std::uintmax_t written = 0;
  for (;;) {
    const ssize_t got = ::read(from, part.data(), part.size());
    const int read_error = errno;
    if (got < 0 && read_error == EINTR) continue;
    if (got < 0) fail("reading the backup " + backup, read_error);
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = ::write(to, part.data() + put, static_cast<std::size_t>(got - put));
      const int write_error = errno;
      if (n < 0 && write_error == EINTR) continue;
      if (n < 0) fail("writing " + copy, write_error);
      put += n;
    }
    written += static_cast<std::uintmax_t>(got);
    if (hook) hook(written);
  }
  ::close(from);
  // The mode asked at creation is cut by the umask; a copy left by an earlier restore kept its own.
  if (::fchmod(to, status.st_mode & 07777) != 0) {
    const int error = errno;
    fail("setting the permissions of " + copy, error);
  }
  if (::close(to) != 0) {
    const int error = errno;
    refuse_restore("writing " + copy, path, error);
  }
}

// Flushes the file or folder at `path` to the disk.
void flush_to_disk(const std::string& path, const std::string& restored) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) refuse_restore("opening " + path + " to flush it", restored, errno);
  const int flushed = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (flushed != 0) refuse_restore("flushing " + path, restored, error);
}

// Who holds the database file at `path`. Without the system's lock table, a store's hold is
// still found: by this process's own registry, else by trying its lock (which no store of this
// process holds then, so closing the probe drops nothing of ours).
detail::FileHolders holders_of(const std::string& path) {
  detail::FileHolders holders = detail::database_file_holders(path);
  if (holders.known) return holders;
  if (StoreFile::held_in_this_process(path)) {
    holders.this_process = true;
    return holders;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return holders;
  const int locked = ::flock(fd, LOCK_EX | LOCK_NB);
  const int error = errno;
  ::close(fd);
  if (locked != 0 && error == EWOULDBLOCK) holders.other_pid = -1;
  return holders;
}

// The file `path` names: itself, or the file a symbolic link there points to (restored through,
// so the link stays). Refuses a folder that is not there, a link that points nowhere, and what is
// not a regular file.
std::string restored_target(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    const int error = errno;
    if (error != ENOENT) refuse_restore("reading it", path, error);
    const fs::path folder = fs::path(path).parent_path();
    std::error_code missing;
    if (!folder.empty() && !fs::is_directory(folder, missing))
      throw host::in_own_words(host::FileNotFoundError("Cannot restore " + path + ": its folder " + folder.string() +
                                                       " does not exist; nothing was changed"));
    return path;
  }
  std::string target = path;
  if (S_ISLNK(status.st_mode)) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (resolved == nullptr) {
      const int error = errno;
      throw host::in_own_words(host::OSError("Cannot restore " + path + ": it is a symbolic link whose file cannot be reached (" +
                                             std::strerror(error) + "); nothing was changed"));
    }
    target = resolved.get();
    if (::stat(target.c_str(), &status) != 0) refuse_restore("reading the file it links to, " + target, path, errno);
  }
  if (!S_ISREG(status.st_mode))
    throw host::in_own_words(host::OSError("Cannot restore " + path + ": it is not a regular file; nothing was changed"));
  return target;
}

// A read-only open of a file in write-ahead-log mode leaves an empty log and its index beside it:
// those it made are removed when the read is done, so reading creates nothing.
class ReadLeavesNothing {
 public:
  explicit ReadLeavesNothing(std::string path) : _path(std::move(path)) {
    std::error_code error;
    _log_was = fs::exists(_path + "-wal", error);
    _index_was = fs::exists(_path + "-shm", error);
  }
  ~ReadLeavesNothing() {
    std::error_code error;
    if (!_log_was && fs::file_size(_path + "-wal", error) == 0 && !error) fs::remove(_path + "-wal", error);
    if (!_index_was) fs::remove(_path + "-shm", error);
  }
  ReadLeavesNothing(const ReadLeavesNothing&) = delete;
  ReadLeavesNothing& operator=(const ReadLeavesNothing&) = delete;

 private:
  const std::string _path;
  bool _log_was = false;
  bool _index_was = false;
};

// What an SQLite file of the library holds.
struct DatabaseContents {
  bool store = false;    // the store's rows table
  bool history = false;  // the history's table
  std::set<std::string> collections;  // of the store's rows

  std::string described() const {
    std::string text = store && history ? "a store and history file" : store ? "a store file" : history ? "a history file" : "";
    if (text.empty()) return "no store or history file of the library";
    if (store) {
      if (collections.empty()) return text + " without rows";
      std::string named;
      for (const std::string& collection : collections) named += (named.empty() ? "'" : ", '") + collection + "'";
      text += " of collection" + std::string(collections.size() == 1 ? " " : "s ") + named;
    }
    return text;
  }
};

DatabaseContents contents_of(sqlite::Connection& connection) {
  DatabaseContents contents;
  for (const sqlite::Row& row : connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    const auto* name = std::get_if<std::string>(&row[0]);
    if (name == nullptr) continue;
    contents.store = contents.store || *name == "vector_rows";
    contents.history = contents.history || *name == "history";
  }
  if (contents.store) {
    for (const sqlite::Row& row : connection.execute("SELECT DISTINCT collection FROM vector_rows")) {
      if (const auto* name = std::get_if<std::string>(&row[0])) contents.collections.insert(*name);
    }
  }
  return contents;
}

// The backup checked: a non-empty file that is no live database, intact, of the library.
DatabaseContents checked_backup(const std::string& backup, const std::string& path) {
  struct stat status {};
  if (::stat(backup.c_str(), &status) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR)
      throw host::in_own_words(host::FileNotFoundError("Cannot restore " + path + " from " + backup + ": the backup " +
                                                       backup + " does not exist; nothing was changed"));
    refuse_restore("reading the backup " + backup, path, error);
  }
  if (!S_ISREG(status.st_mode)) refuse_backup(backup, path, "the backup " + backup + " is not a regular file");
  if (status.st_size == 0)
    refuse_backup(backup, path, "the backup " + backup + " is empty (0 bytes): no backup was written there");
  if (const detail::FileHolders holders = holders_of(backup); holders.held()) {
    refuse_backup(backup, path,
                  "the backup " + backup + " is open in " + holders.holder() +
                      " as a live database, whose last commits may sit in its log rather than in the file; "
                      "restore from a backup (the arguments are backup, then the file to replace)");
  }
  DatabaseContents contents;
  try {
    const ReadLeavesNothing leaves_nothing(backup);
    const std::shared_ptr<sqlite::Connection> checked = sqlite::connect_read_only(backup);
    detail::refuse_damaged_database(*checked, backup, "backup");
    contents = contents_of(*checked);
    checked->close();
  } catch (const sqlite::Error& error) {
    refuse_backup(backup, path, "the backup " + backup + " cannot be read as an SQLite database (" + error.message() + ")");
  }
  if (!contents.store && !contents.history)
    refuse_backup(backup, path, "the backup " + backup + " holds " + contents.described());
  return contents;
}

// A log beside the backup goes into it, as its own open would take it: the copy is the file's
// bytes alone. Only once the restore is accepted: a refused one leaves the backup's files as they
// were.
void fold_backup_log(const std::string& backup, const std::string& path) {
  std::error_code no_log;
  if (fs::file_size(backup + "-wal", no_log) == 0 || no_log) return;
  try {
    const std::shared_ptr<sqlite::Connection> folded = sqlite::connect(backup);
    folded->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    folded->close();
  } catch (const sqlite::Error& error) {
    refuse_backup(backup, path, "the log beside the backup, " + backup + "-wal, cannot be folded into it (" +
                                    error.message() + ")");
  }
}

// What the file being replaced holds, when it can still be read (a damaged one may not be: that
// is what a restore is for).
std::optional<DatabaseContents> replaced_contents(const std::string& target) {
  std::error_code missing;
  if (fs::file_size(target, missing) == 0 || missing) return std::nullopt;
  try {
    const ReadLeavesNothing leaves_nothing(target);
    const std::shared_ptr<sqlite::Connection> connection = sqlite::connect_read_only(target);
    DatabaseContents contents = contents_of(*connection);
    connection->close();
    return contents;
  } catch (const sqlite::Error&) {
    return std::nullopt;
  }
}

// Refuses a backup of another kind or collection than the file it would replace.
void refuse_other_kind(const std::string& backup, const std::string& path, const DatabaseContents& backed_up,
                       const std::optional<DatabaseContents>& replaced, const RestoredFile& expected) {
  const bool store = expected.kind == RestoredFile::Kind::store || (replaced && replaced->store);
  const bool history = expected.kind == RestoredFile::Kind::history || (replaced && replaced->history);
  const std::string holds = "the backup " + backup + " is " + backed_up.described();
  if (store && !backed_up.store) refuse_backup(backup, path, holds + ", and " + path + " is a store file");
  if (history && !backed_up.history) refuse_backup(backup, path, holds + ", and " + path + " is a history file");
  std::set<std::string> wanted;
  if (!expected.collection.empty()) {
    wanted.insert(expected.collection);
  } else if (replaced) {
    wanted = replaced->collections;
  }
  if (wanted.empty() || backed_up.collections.empty()) return;  // a store without rows is any collection's
  const bool shared = std::any_of(wanted.begin(), wanted.end(),
                                  [&](const std::string& collection) { return backed_up.collections.contains(collection); });
  if (!shared) {
    DatabaseContents replaced_store{.store = true, .collections = wanted};
    refuse_backup(backup, path, holds + ", and " + path + " is " + replaced_store.described());
  }
}

// Refuses a file some process has open (this one included): its connections would go on over
// the file replaced under them.
void refuse_held(const std::string& file, const std::string& path) {
  const detail::FileHolders holders = holders_of(file);
  if (!holders.held()) return;
  const std::string stop = holders.this_process ? "close every manager and store of it in this process"
                                                : "stop that process";
  throw StoreInUseError(path, "The database file " + path + " is in use by " + holders.holder() +
                                  ": " + stop + " before restoring it; nothing was changed");
}

void remove_beside(const std::string& path, const char* suffix) {
  std::error_code error;
  fs::remove(path + suffix, error);
  if (error) refuse_restore("removing " + path + suffix, path, error.value());
}

// Voids the deduplication's put-back records kept beside the store file `target`: each puts a
// duplicate of the store's later state back, which the backup's state does not hold.
void void_put_back_records(const std::string& target, const std::string& path) {
  std::error_code unresolved;
  const fs::path canonical = fs::weakly_canonical(target, unresolved);
  const std::string side_file = (unresolved ? target : canonical.string()) + STORE_MAINTENANCE_SIDE_FILE_SUFFIX;
  std::error_code missing;
  if (!fs::exists(side_file, missing)) return;
  refuse_held(side_file, side_file);
  try {
    const std::shared_ptr<sqlite::Connection> side = sqlite::connect(side_file);
    const std::string table = STORE_PUT_BACK_RECORDS_TABLE;
    if (side->execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).fetchall().empty()) return;
    const std::int64_t voided = side->execute("DELETE FROM " + table).rowcount();
    side->close();
    if (voided > 0) {
      restore_logger()->warning("database_restore_put_backs_voided file=%s side_file=%s records=%s",
                                path.c_str(), side_file.c_str(), std::to_string(voided).c_str());
    }
  } catch (const sqlite::Error& error) {
    throw host::in_own_words(host::OSError("Cannot restore " + path + ": voiding the put-back records in " + side_file +
                                           " failed (" + error.message() + "); the file kept its earlier state"));
  }
}

// The history file a store file's writes of `collection` (empty: its only one) were recorded in,
// as the file `store_file` records it (store_records::IN_MEMORY_HISTORY for a history kept in
// memory); empty when it records none.
std::string recorded_history_file(const std::string& store_file, const std::string& collection) {
  std::error_code missing;
  if (fs::file_size(store_file, missing) == 0 || missing) return {};
  std::optional<std::string> text;
  try {
    const ReadLeavesNothing leaves_nothing(store_file);
    const std::shared_ptr<sqlite::Connection> connection = sqlite::connect_read_only(store_file);
    text = store_records::read(*connection, store_records::HISTORY_FILE);
    connection->close();
  } catch (const sqlite::Error&) {
    return {};
  }
  if (!text) return {};
  const host::Json recorded = host::Json::parse(*text, nullptr, false);
  if (!recorded.is_object()) return {};
  std::string found;
  for (const auto& [name, file] : recorded.items()) {
    if (!file.is_string() || (!collection.empty() && name != collection)) continue;
    // Collections recorded with different history files: which one is the pair's is not known.
    if (!found.empty() && found != file.get<std::string>()) return {};
    found = file.get<std::string>();
  }
  return found;
}

}  // namespace

void restore_database_file(const std::string& backup, const std::string& path, const RestoredFile& expected) {
  const std::string target = restored_target(path);
  refuse_held(target, path);
  std::error_code unrelated;
  if (fs::exists(target, unrelated) && fs::equivalent(backup, target, unrelated))
    refuse_backup(backup, path, "the backup and the file to replace are one file");
  const DatabaseContents backed_up = checked_backup(backup, path);
  refuse_other_kind(backup, path, backed_up, replaced_contents(target), expected);
  const bool store = backed_up.store || expected.kind == RestoredFile::Kind::store;
  // The other file of the pair, read before anything is changed.
  std::string other = expected.other_file;
  if (store && other.empty()) {
    other = recorded_history_file(target, expected.collection);
    if (other.empty()) other = recorded_history_file(backup, expected.collection);
  }
  fold_backup_log(backup, path);

  const std::string copy = target + ".restoring";
  std::error_code error;
  if (fs::exists(copy, error)) {
    restore_logger()->warning("database_restore_leftover_replaced file=%s cause=a restore of %s was stopped before "
                              "its end, which left the file in its earlier state",
                              copy.c_str(), path.c_str());
  }
  copy_backup(backup, copy, path);
  flush_to_disk(copy, path);
  // Before the file's other companions change: a record that cannot be written stops the restore
  // with the file and its log as they were. A store whose history was kept in memory has no
  // history file to pair it with.
  const std::optional<std::string> whole =
      other == store_records::IN_MEMORY_HISTORY
          ? std::nullopt
          : detail::record_pair_restore({.store = store, .file = target, .backup = backup, .copy = copy, .other = other});
  if (store) void_put_back_records(target, path);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) remove_beside(target, suffix);
  fs::rename(copy, target, error);
  if (error) refuse_restore("renaming " + copy + " over it", path, error.value());
  const fs::path folder = fs::path(target).parent_path();
  flush_to_disk(folder.empty() ? "." : folder.string(), path);
  // The pair is whole again: its record would only be stale.
  if (whole) fs::remove(*whole, error);
}

void set_restore_copy_hook(std::function<void(std::uintmax_t written)> hook) {
  std::lock_guard lock(restore_copy_hook_mutex());
  restore_copy_hook_slot() = std::move(hook);
}

}  // namespace mem0
