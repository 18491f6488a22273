// One history manager per history file in the process: every engine opened on the same file
// (a manager's, a scheduled maintenance run's) writes through the same SQLiteManager, so work
// that holds the file (SQLiteManager::holding_writes) holds every engine's writes aside, and
// their commits share one queue instead of waiting on each other's file lock.
//
//   std::shared_ptr<SQLiteManager> db = mem0::open_shared_history("/var/lib/app/history.db");
//
// The file is known by its device and inode ("~" expanded by the caller), whatever spelling or
// link reaches it; the first opener's path is the manager's db_path(). A file put at the path in
// place of an open one (a restore, a move) is opened as a file of its own. ":memory:" is never
// shared: each opener gets a history of its own. A file is opened again once its last holder let
// it go. Errors: SQLiteManager's constructor's.
// NOTE: thread-safe.
#pragma once

#include <memory>
#include <string>

#include "mem0/memory/storage.hpp"

namespace mem0 {

std::shared_ptr<SQLiteManager> open_shared_history(const std::string& db_path);

}  // namespace mem0
