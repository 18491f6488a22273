#include "vesk_memory/memory_maintenance/runtime/sqlite_phase.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "host/text.hpp"
#include "vesk_core/outside_text.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/memory_maintenance/runtime/logger.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/entry.hpp"
#include "vesk_memory/memory_maintenance/store/embedded_factory.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

// Whether `client` is an engine over an embedded store file not made yet: starting the engine
// for its history would make the file, which maintenance never makes (nothing is stored there
// yet, so the history holds nothing of it either).
bool history_phase_store_not_made(const clients::BaseMemoryClient* client) {
  const auto* engine = dynamic_cast<const clients::Mem0SDKClient*>(client);
  if (engine == nullptr || !engine->config.is_map()) return false;
  const host::Value* section = engine->config.find("vector_store");
  if (section == nullptr || !is_embedded_memory_provider(*section)) return false;
  const std::optional<std::string> file = embedded_store_file(*section);
  std::error_code error;
  return file && !std::filesystem::exists(*file, error) && !error;
}

}  // namespace

host::Task<MemoryMaintenanceRunResult> _run_sqlite_history_maintenance(RunSqliteHistoryMaintenanceArgs args) {
  if (!args.enabled || !args.settings.retention_enabled) co_return std::move(args.result);
  if (history_phase_store_not_made(args.memory_client.get())) {
    runtime_logger().info("mem0_sqlite_history_retention_skipped reason=store_not_made");
    co_return args.result.with_history(SQLiteHistoryRetentionRunResult{.skipped = true}, args.result.history_error());
  }

  std::optional<SQLiteHistoryRetentionRunResult> history;
  std::optional<std::string> error_type;
  try {
    history = co_await run_mem0_sqlite_history_retention(args.memory_client, args.settings.retention_days);
  } catch (const host::Exception& error) {
    error_type = error.class_name();
    // The cause in the library's words only (vesk_core::failure_cause: SQLite's, which names the
    // rule and never a value, or one of the library's errors); any other text may quote history
    // content, and its class alone is told.
    const std::string cause = vesk_core::failure_cause(error);
    const std::string cause_field = cause == *error_type ? std::string() : " cause=" + cause;
    if (_is_sqlite_busy_or_locked(error)) {
      runtime_logger().warning("mem0_sqlite_history_retention_deferred error_type=%s%s", *error_type, cause_field);
    } else {
      runtime_logger().error("mem0_sqlite_history_retention_failed error_type=%s%s", *error_type, cause_field);
    }
  }
  // Either way the slot stays open: a deferral is recorded like any other failure.
  if (error_type) co_return args.result.with_history(args.result.history(), std::move(error_type));
  co_return args.result.with_history(std::move(*history), args.result.history_error());
}

bool _is_sqlite_busy_or_locked(const host::BaseException& error) {
  if (error.class_name() != "OperationalError") return false;
  const std::string module = error.module_name();
  if (!module.starts_with("sqlite3") && !module.starts_with("pysqlite3")) return false;
  const std::string normalized_error = host::lower(error.message());
  return normalized_error.find("locked") != std::string::npos || normalized_error.find("busy") != std::string::npos;
}

}  // namespace vesk_memory::memory_maintenance
