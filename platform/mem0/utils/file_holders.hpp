// Internal to mem0; do not include directly.
//
// Which processes have a database file open, told from the system's table of file locks
// (/proc/locks) rather than by taking a lock: a descriptor of the file opened and closed here
// would drop every record lock this process's own SQLite connections hold on it.
//
//   const FileHolders holders = database_file_holders("/var/lib/app/history.db");
//   if (holders.held()) ...  // holders.this_process, holders.other_pid
//
// A file counts as held when a process has a lock on it (a store's hold, a flock of the whole
// file; a write in progress) or on its shared-memory index "<file>-shm", where every SQLite
// connection in write-ahead-log mode keeps a read lock for as long as it is open.
#pragma once

#include <sys/types.h>

#include <string>

namespace mem0::detail {

struct FileHolders {
  bool known = true;           // false when the lock table could not be read
  bool this_process = false;   // this process holds a lock on the file or its index
  pid_t other_pid = 0;         // another process that does (0: none)

  bool held() const noexcept { return this_process || other_pid != 0; }
  // "this process" or "another process (pid N)".
  std::string holder() const;
};

FileHolders database_file_holders(const std::string& path);

}  // namespace mem0::detail
