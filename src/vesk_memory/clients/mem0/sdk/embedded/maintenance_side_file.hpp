// The maintenance side file of an embedded store file: "<store file>-maintenance-retry", an
// SQLite file beside the store file that keeps what maintenance must not lose on a kill (the
// durable retry store's records, the dedupe job's put-back records), each in a table of its own.
// Beside the store file, not in it: the store file is written by its own connection and
// checkpoint thread, and earlier versions read and write it.
//
//   std::string side = embedded_maintenance_side_file("/data/memories.db");
//   std::shared_ptr<sqlite::Connection> db = open_embedded_maintenance_side_file(side);
#pragma once

#include <memory>
#include <string>

#include "sqlite/connection.hpp"

namespace vesk_memory::memory_maintenance {

// By the store file's canonical path: the store is reached by whichever spelling opened it
// first, and its records must be found again under every one.
std::string embedded_maintenance_side_file(const std::string& store_file);

// A connection to the side file at `side_file`, made when missing; each user creates its own
// table. Its writes wait for the other users' connections to the file, and each commit is on the
// disk before it returns: a record in it is what a later run replays or puts back after a kill.
// Throws sqlite::OperationalError when the file cannot be opened.
std::shared_ptr<sqlite::Connection> open_embedded_maintenance_side_file(const std::string& side_file);

}  // namespace vesk_memory::memory_maintenance
