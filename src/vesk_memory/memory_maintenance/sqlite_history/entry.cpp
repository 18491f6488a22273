/*
 * Runs one retention pass on the history database behind a memory client, and answers from a
 * configuration alone whether such a database exists and which scheduler key it has. The pass
 * starts a template client first, then takes connection, lock and path from its engine, and hands
 * them to a store only if all are usable. Both sides share one test for a persistent path, so
 * configuration and running engine are judged alike. The function that opens worker connections is
 * process-wide state behind a mutex, read afresh for each pass.
 */
#include "vesk_memory/memory_maintenance/sqlite_history/entry.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <variant>

#include "host/env.hpp"
#include "host/no_destructor.hpp"
#include "host/text.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/memory/storage.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/configuration/mem0_defaults.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/logger.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/store.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

SQLiteHistoryRetentionRunResult skipped_result() {
  SQLiteHistoryRetentionRunResult result;
  result.skipped = true;
  return result;
}

// The engine's history database as retention sees it; every part absent when the client runs
// no in-process engine.
struct EngineHistoryDatabase {
  std::shared_ptr<SQLiteConnection> connection;
  std::shared_ptr<SQLiteConnectionLock> lock;
  std::optional<std::string> database_path;
};

// Returns all parts or none: another client type, a client without an engine and an engine without
// a database each give the empty value, which the caller then declines.
EngineHistoryDatabase engine_history_database(const clients::BaseMemoryClient& memory_client) {
  const auto* sdk_client = dynamic_cast<const clients::Mem0SDKClient*>(&memory_client);
  if (sdk_client == nullptr) return {};
  const std::shared_ptr<mem0::AsyncMemory> engine = sdk_client->engine();
  if (!engine || !engine->db()) return {};
  const std::shared_ptr<mem0::SQLiteManager>& database = engine->db();
  // The lock shares the manager's ownership, so a worker that outlives this run never holds
  // a lock whose manager is gone.
  return {.connection = database->connection(),
          .lock = std::make_shared<SQLiteConnectionLock>(database),
          .database_path = database->db_path()};
}


struct WorkerOpenerSeam {
  std::mutex lock;
  SQLiteConnectionOpener opener;  // empty: the library's own
};

WorkerOpenerSeam& worker_opener_seam() {
  static host::NoDestructor<WorkerOpenerSeam> seam;
  return *seam;
}

// Hands out a copy, so the mutex is held only while copying and a later replacement does not
// affect a pass that already has its opener.
SQLiteConnectionOpener worker_opener() {
  WorkerOpenerSeam& seam = worker_opener_seam();
  std::lock_guard guard(seam.lock);
  return seam.opener ? seam.opener : SQLiteConnectionOpener(_open_sqlite_maintenance_connection);
}

}  // namespace

namespace detail {

void set_sqlite_history_worker_opener(SQLiteConnectionOpener opener) {
  WorkerOpenerSeam& seam = worker_opener_seam();
  std::lock_guard guard(seam.lock);
  seam.opener = std::move(opener);
}

}  // namespace detail

bool _is_persistent_path(const std::optional<std::string>& database_path) {
  return database_path && !host::py_strip(*database_path).empty() && *database_path != IN_MEMORY_SQLITE_PATH;
}

bool _is_supported_sqlite_database(const std::shared_ptr<SQLiteConnection>& connection,
                                   const std::shared_ptr<SQLiteConnectionLock>& lock,
                                   const std::optional<std::string>& database_path) {
  return connection != nullptr && lock != nullptr && _is_persistent_path(database_path);
}

host::Task<SQLiteHistoryRetentionRunResult> run_mem0_sqlite_history_retention(
    std::shared_ptr<clients::BaseMemoryClient> memory_client, int retention_days) {
  // The cast of a null client gives null, so nothing is started and the empty database below leads
  // to the skipped result.
  if (auto* template_client = dynamic_cast<clients::Mem0BaseClient*>(memory_client.get())) {
    co_await template_client->_ensure_initialized();
  }
  EngineHistoryDatabase database = memory_client ? engine_history_database(*memory_client) : EngineHistoryDatabase{};
  // Tested before the general check, which also refuses ":memory:" and would log a warning for it.
  // An absent path compares unequal and goes on to that check.
  if (database.database_path == IN_MEMORY_SQLITE_PATH) {
    sqlite_history_logger().debug("mem0_sqlite_history_retention_skipped reason=in_memory_database");
    co_return skipped_result();
  }
  if (!_is_supported_sqlite_database(database.connection, database.lock, database.database_path)) {
    sqlite_history_logger().warning("mem0_sqlite_history_retention_skipped reason=unsupported_database database_path=%s",
                     database.database_path);
    co_return skipped_result();
  }
  // The check above guarantees that the path can be dereferenced. The store lives in this
  // coroutine's frame, so it lasts until the awaited pass ends.
  Mem0SQLiteHistoryRetentionStore store({.connection = database.connection,
                                         .lock = database.lock,
                                         .database_path = *database.database_path,
                                         .open_connection = worker_opener()});
  co_return co_await store.run_async({.retention_days = retention_days});
}

std::optional<std::string> resolve_persistent_mem0_history_db_path(const builder::MemoryConfigInput& config) {
  std::optional<std::string> database_path;
  // Leaves the path absent when the options are not a map, the key is missing or its value is not
  // text, so a malformed configuration ends as "no persistent database" instead of an error.
  auto read_path = [&](const host::Value& options) {
    if (!options.is_map()) return;
    const host::Value* entry = options.find(backends::MEM0_HISTORY_DB_PATH_KEY);
    if (entry != nullptr && entry->is_string()) database_path = entry->as_string();
  };
  if (const auto* manager_config = std::get_if<builder::MemoryManagerConfig>(&config)) {
    read_path(manager_config->get_backend_options());
  } else if (const auto* mapping = std::get_if<host::Value>(&config)) {
    read_path(*mapping);
  }
  if (!_is_persistent_path(database_path)) return std::nullopt;
  return database_path;
}

std::string build_sqlite_history_scheduler_key(const std::string& database_path) {
  std::error_code error;
  // The error-code overloads report a failed lookup without throwing; the expanded path is then
  // used as it stands.
  std::filesystem::path path = std::filesystem::absolute(host::expand_user(database_path), error);
  if (error) path = host::expand_user(database_path);
  // Follows the links of the part that exists and normalises the rest.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  // This fallback works on the text alone: "/data/./a/../h.db" gives "sqlite-history:/data/h.db",
  // but links stay unresolved, so two linked names of one file would get different keys here.
  if (error) canonical = path.lexically_normal();
  return "sqlite-history:" + canonical.string();
}

}  // namespace vesk_memory::memory_maintenance
