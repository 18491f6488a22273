// Putting a backup of a store file or a history file in place, as one step an operator can
// trust. A file in write-ahead-log mode is more than its own bytes: a log (`<file>-wal`) left by
// a process that was killed holds commits SQLite replays over the file at its next open, whatever
// the file now is. A backup copied over the file beside such a log would come back with the old
// state laid over it, and no word.
//
//   mem0::restore_database_file("/backups/vectors.db", "/var/lib/app/vectors.db");
//   mem0::restore_database_file("/backups/history.db", "/var/lib/app/history.db");
//
// Restores a store file and its history file one after the other, each from backups taken
// together (the sqlite3 shell's `.backup`, or SQLite's backup API), while no process has them
// open.
#pragma once

#include <string>

namespace mem0 {

// Replaces the file at `path` by a copy of `backup`:
// - the backup is checked first (SQLite's integrity check; a log beside it is taken into it, as
//   its own open would), and a damaged one refused with DamagedDatabaseError (utils/files.hpp)
//   before anything at `path` is touched;
// - a store file some process holds is refused with StoreInUseError
//   (store_file.hpp): stop that process first;
// - the log, its index and a rollback journal beside `path` (`-wal`, `-shm`, `-journal`) are
//   removed: they belong to the file's earlier state;
// - the copy is written beside `path`, flushed to the disk, and renamed over it, so `path` holds
//   the old file or the whole backup, never part of one.
// host::OSError naming the file for a step the system refuses.
void restore_database_file(const std::string& backup, const std::string& path);

}  // namespace mem0
