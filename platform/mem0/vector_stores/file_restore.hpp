// Putting a backup of a store file or a history file in place, as one step an operator can
// trust. A file in write-ahead-log mode is more than its own bytes: a log (`<file>-wal`) left by
// a process that was killed holds commits SQLite replays over the file at its next open, whatever
// the file now is. A backup copied over the file beside such a log would come back with the old
// state laid over it, and no word.
//
//   mem0::restore_database_file("/backups/vectors.db", "/var/lib/app/vectors.db",
//                               {.kind = mem0::RestoredFile::Kind::store, .collection = "mem0"});
//   mem0::restore_database_file("/backups/history.db", "/var/lib/app/history.db",
//                               {.kind = mem0::RestoredFile::Kind::history,
//                                .other_file = "/var/lib/app/vectors.db"});
//
// Restores a store file and its history file one after the other, each from backups taken
// together (the sqlite3 shell's `.backup`, or SQLite's backup API), while no process has them
// open. One restored without the other is named at the next engine's build on the pair.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mem0 {

// What the file a restore replaces is, when the caller knows it (the setting it comes from): the
// backup must be a file of the same kind. Unknown parts are read from the file being replaced
// when it can still be read.
struct RestoredFile {
  enum class Kind { unknown, store, history };
  Kind kind = Kind::unknown;
  // The store's collection ("mem0"): a backup holding rows of other collections only is not its
  // backup. Empty: any.
  std::string collection;
  // The other file of the store's pair: the history file of a store file, the store file of a
  // history file. Empty: for a store file, the history file its writes were recorded in (the
  // record of the file replaced, else of the backup); for a history file, not known.
  std::string other_file;
};

// The file beside a store file where scheduled maintenance keeps its records
// ("<store file>-maintenance-retry"), and the table of deduplication's put-back records in it.
inline constexpr const char* STORE_MAINTENANCE_SIDE_FILE_SUFFIX = "-maintenance-retry";
inline constexpr const char* STORE_PUT_BACK_RECORDS_TABLE = "dedupe_put_backs";

// Replaces the file at `path` by a copy of `backup`. Every refusal comes before anything is
// changed, and names the file and the cause:
// - the backup must exist, be a non-empty SQLite file of the library (a store file, a history
//   file) and pass SQLite's integrity check (DamagedDatabaseError, utils/files.hpp, when it
//   fails). It is opened read-only, so nothing is created by a misspelt name; a log beside it is
//   taken into it, as its own open would.
// - it must be what it replaces: a store file over a store file and a history file over a
//   history file (as `expected` says, or as the file at `path` shows), of the same collection
//   (host::ValueError otherwise);
// - a backup some process has open as a live database is refused (its last commits sit in its
//   log: the arguments swapped, say), and so is a file at `path` some process has open, this one
//   included, with StoreInUseError (store_file.hpp) naming which;
// - a symbolic link at `path` is restored through: the file it points to is replaced and the link
//   kept (a link pointing nowhere is refused);
// - a copy `<path>.restoring` left by a restore that was stopped is named in a warning and
//   replaced.
// Then the log, its index and a rollback journal beside the file (`-wal`, `-shm`, `-journal`) are
// removed, as they belong to the file's earlier state; for a store file the deduplication's
// put-back records in the side file beside it are voided, as they describe a later state than the
// backup's and would write it back; the copy is written beside the file, flushed to the disk and
// renamed over it, so the file holds the old state or the whole backup, never part of one.
// Before the rename the restore is recorded beside the store file ("<store file>-restored",
// vector_stores/restore_record.hpp), unless it makes the pair whole again (the other file was
// restored before and is untouched since), when that record is removed after the rename; the
// next engine built on a pair whose record stands names it in a warning.
// host::OSError naming the file for a step the system refuses.
void restore_database_file(const std::string& backup, const std::string& path, const RestoredFile& expected = {});

// For tests: called with the bytes of the copy written so far, after each part of it, on the
// restoring thread (a test stops the restore there). Empty: none.
void set_restore_copy_hook(std::function<void(std::uintmax_t written)> hook);

}  // namespace mem0
