// The maintenance side file of an embedded store file: "<store file>-maintenance-retry", an
// SQLite file beside the store file that keeps what maintenance must not lose on a kill (the
// durable retry store's records, the dedupe job's put-back records), each in a table of its own.
// Beside the store file, not in it: the store file is written by its own connection and
// checkpoint thread, and earlier versions read and write it.
//
//   std::string side = embedded_maintenance_side_file("/data/memories.db");
//   MaintenanceSideFile file = open_embedded_maintenance_side_file(side, "/data/memories.db");
//   file.check_in_place();   // before each use: still the file opened, writable
//
// The file is checked when opened: a file that is not an SQLite database or fails its integrity
// check (damaged), one left empty (truncated), one that cannot be written (read-only), and one
// another store file stamped (copied in from another store) are refused with an error naming the
// file and the cause, before anything is read from or written to it. The stamp is a table of its
// own ("vesk_memory_maintenance_side_file": the store file it belongs to), added beside the
// earlier tables, which stay as they were: a file an earlier version wrote is read as it is, and
// stamped on its first open. A store file moved with its side file (its old place gone) takes
// the file as its own.
//
// The file is in write-ahead-log mode with synchronous=FULL: a record's commit is one flush of the
// log, on the disk before the delete it protects, against a kill and a power loss alike.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/file_identity.hpp"
#include "sqlite/connection.hpp"

namespace vesk_memory::memory_maintenance {

// By the store file's canonical path: the store is reached by whichever spelling opened it
// first, and its records must be found again under every one.
std::string embedded_maintenance_side_file(const std::string& store_file);

// One open side file: its connection and the file the connection holds.
class MaintenanceSideFile {
 public:
  MaintenanceSideFile(std::shared_ptr<sqlite::Connection> db, std::string path, host::FileIdentity identity)
      : _db(std::move(db)), _path(std::move(path)), _identity(identity) {}

  sqlite::Connection& db() const { return *_db; }
  const std::shared_ptr<sqlite::Connection>& connection() const { return _db; }
  const std::string& path() const { return _path; }

  // Raises host::RuntimeError naming the file and the cause when the file at its path is no
  // longer the one open (removed, replaced by another file, truncated) or has been made
  // read-only: what is written now would not stand, or would not be found again.
  void check_in_place() const;
  // Whether the file open is gone from its path or emptied (its records held only by this
  // connection and what the caller keeps), rather than replaced or made read-only.
  bool lost_from_its_path() const;

  // Runs `write` with its commit left in the log without a flush of its own (the next flushed
  // commit takes it to the disk): for a write whose loss on a power cut leaves only work a later
  // run settles, never a text lost, such as a record dropped once its duplicate is settled.
  void write_unflushed(const std::function<void()>& write) const;

 private:
  std::shared_ptr<sqlite::Connection> _db;
  std::string _path;
  host::FileIdentity _identity;
};

// Opens (or makes) the side file at `side_file` of the store file `store_file`, checked as said
// above. Raises host::RuntimeError naming the file and the cause when it is refused.
MaintenanceSideFile open_embedded_maintenance_side_file(const std::string& side_file, const std::string& store_file);

}  // namespace vesk_memory::memory_maintenance
