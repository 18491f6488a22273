// The SQLite history phase of a scheduled maintenance run: one history retention pass when
// the run owns the history database and retention is on, its outcome recorded in the result.
//
//   result = co_await _run_sqlite_history_maintenance({.memory_client = client,
//       .settings = settings, .result = result, .enabled = inputs.sqlite_history_enabled});
//
// An ordinary error becomes `history_error` (its class name, `history` unchanged) and one line
// on "vesk_memory.memory_maintenance.runtime": WARNING "mem0_sqlite_history_retention_deferred
// error_type=%s cause=%s" for a busy or locked database, else ERROR
// "mem0_sqlite_history_retention_failed error_type=%s cause=%s", the cause in the library's words
// (vesk_core::failure_cause: "database is locked", the memory store file in use by another
// process), left out for an error that has none. Success sets `history` and keeps every other
// field. Cancellation passes through, with nothing logged. Internal to the maintenance runtime.
#pragma once

#include <memory>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/memory_maintenance/run_result.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"

namespace vesk_memory::memory_maintenance {

struct RunSqliteHistoryMaintenanceArgs {
  std::shared_ptr<clients::BaseMemoryClient> memory_client;
  MemoryMaintenanceSettings settings;
  MemoryMaintenanceRunResult result = MemoryMaintenanceRunResult::empty();
  bool enabled = false;
};

// `result` itself (untouched client, nothing logged) when `enabled` or the settings' retention
// is off; else a copy with `history` or `history_error` set.
host::Task<MemoryMaintenanceRunResult> _run_sqlite_history_maintenance(RunSqliteHistoryMaintenanceArgs args);

// Whether `error` is the SQLite access layer's OperationalError reporting a busy or locked
// database: its own class named exactly "OperationalError" (a subclass of another name does
// not count), of a module beginning "sqlite3" or "pysqlite3", its text holding "locked" or
// "busy" in any case.
bool _is_sqlite_busy_or_locked(const host::BaseException& error);

}  // namespace vesk_memory::memory_maintenance
