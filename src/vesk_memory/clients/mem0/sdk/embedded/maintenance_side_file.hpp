// The maintenance side file of an embedded store file: "<store file>-maintenance-retry", an
// SQLite file beside the store file that keeps what maintenance must not lose on a kill (the
// durable retry store's records, the dedupe job's put-back records), each in a table of its own.
// Beside the store file, not in it: the store file is written by its own connection and
// checkpoint thread, and earlier versions read and write it.
//
//   std::string side = embedded_maintenance_side_file("/data/memories.db");
#pragma once

#include <string>

namespace vesk_memory::memory_maintenance {

// By the store file's canonical path: the store is reached by whichever spelling opened it
// first, and its records must be found again under every one.
std::string embedded_maintenance_side_file(const std::string& store_file);

}  // namespace vesk_memory::memory_maintenance
