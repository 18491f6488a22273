#include "vesk_memory/memory_maintenance/runtime/sqlite_phase.hpp"

// Placeholder until the SQLite history phase is built: the result passes through.
namespace vesk_memory::memory_maintenance {

host::Task<MemoryMaintenanceRunResult> _run_sqlite_history_maintenance(RunSqliteHistoryMaintenanceArgs args) {
  co_return args.result;
}

bool _is_sqlite_busy_or_locked(const host::BaseException& /*error*/) { return false; }

}  // namespace vesk_memory::memory_maintenance
