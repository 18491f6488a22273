// The SQLite history phase of a scheduled maintenance run: one history retention pass when
// the run owns the history database and retention is on, its outcome recorded in the result.
//
//   result = co_await _run_sqlite_history_maintenance({.memory_client = client,
//       .settings = settings, .result = result, .enabled = inputs.sqlite_history_enabled});
//
// An ordinary error becomes `history_error` (its class name) and a log line; cancellation
// passes through. Internal to the maintenance runtime.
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

// `result` itself, or a copy with `history` or `history_error` set.
host::Task<MemoryMaintenanceRunResult> _run_sqlite_history_maintenance(RunSqliteHistoryMaintenanceArgs args);

// Whether `error` is the SQLite access layer's OperationalError reporting a busy or locked
// database.
bool _is_sqlite_busy_or_locked(const host::BaseException& error);

}  // namespace vesk_memory::memory_maintenance
