// History retention as the maintenance runtime uses it: whether a configuration names a
// persistent engine history database, the scheduler key of that database, and one retention
// pass on the engine behind a rebuilt memory client.
//
//   if (auto path = resolve_persistent_mem0_history_db_path(config))
//     key = build_sqlite_history_scheduler_key(*path);            // "sqlite-history:/abs/h.db"
//   auto result = co_await run_mem0_sqlite_history_retention(client, 90);
//
// Only an in-process engine client (Mem0SDKClient) has a history database; any other client,
// an engine without one, a null connection or lock, or a blank path is declined with the
// skipped result and the WARNING "mem0_sqlite_history_retention_skipped
// reason=unsupported_database database_path=%s"; the engine's ":memory:" history with the
// skipped result and the DEBUG "mem0_sqlite_history_retention_skipped reason=in_memory_database".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/task.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/constants.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/store.hpp"

namespace vesk_memory::clients {
class BaseMemoryClient;
}

namespace vesk_memory::memory_maintenance {

// Starts the client's engine when it is a memory-client template (so the engine exists), then
// runs one worker-thread pass on the engine's history database with `retention_days` passed on
// unchecked, or returns the skipped result. Errors of the start-up and of the pass
// (host::ValueError "retention_days must be at least 1", sqlite errors) and a cancellation
// propagate unchanged.
host::Task<SQLiteHistoryRetentionRunResult> run_mem0_sqlite_history_retention(
    std::shared_ptr<clients::BaseMemoryClient> memory_client, int retention_days);

// The configured history path ("history_db_path" of a configuration's backend options, or at
// the top level of a plain map) when it names a persistent database, exactly as configured;
// nothing otherwise. Never raises.
std::optional<std::string> resolve_persistent_mem0_history_db_path(const builder::MemoryConfigInput& config);

// "sqlite-history:" and the canonical path: "~" expanded, made absolute against the working
// directory, "." and ".." removed, symbolic links followed as far as they exist.
std::string build_sqlite_history_scheduler_key(const std::string& database_path);

namespace detail {

// Test seam: how the passes run_mem0_sqlite_history_retention starts from now on open their
// worker connection; null restores _open_sqlite_maintenance_connection. Safe from any thread.
void set_sqlite_history_worker_opener(SQLiteConnectionOpener opener);

}  // namespace detail

// A non-blank text other than exactly ":memory:" (" :memory:" counts as a file path).
bool _is_persistent_path(const std::optional<std::string>& database_path);

// Whether retention can work on these: a connection, a lock and a persistent path.
bool _is_supported_sqlite_database(const std::shared_ptr<SQLiteConnection>& connection,
                                   const std::shared_ptr<SQLiteConnectionLock>& lock,
                                   const std::optional<std::string>& database_path);

}  // namespace vesk_memory::memory_maintenance
