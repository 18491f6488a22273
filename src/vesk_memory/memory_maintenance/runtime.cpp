#include "vesk_memory/memory_maintenance/runtime.hpp"

#include <utility>

#include "vesk_memory/memory_maintenance/runtime/logger.hpp"
#include "vesk_memory/memory_maintenance/runtime/registration.hpp"
#include "vesk_memory/memory_maintenance/runtime/support.hpp"
#include "vesk_memory/memory_maintenance/scheduler_registry.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

// The registry's own release, named apart from the receipt-taking release below.
bool release_process_local_memory_maintenance_scheduler(const std::string& scheduler_key) {
  return release_memory_maintenance_scheduler(ReleaseMemoryMaintenanceSchedulerArgs{.scheduler_key = scheduler_key});
}

// Maintenance was asked for, but the memory store is none a run can scan: said once, as nothing
// else would tell the caller that no memory will ever be expired or merged.
void warn_memories_unmaintained(bool history_maintained) {
  runtime_logger().warning(
      "memory_maintenance_store_unsupported cause=retention and deduplication of memories run on an "
      "Elasticsearch or an embedded memory store only, not on a memory service; this manager's memories are not "
      "maintained%s",
      history_maintained ? " (the retention of its history file still runs)" : "");
}

}  // namespace

bool has_scheduler_keys(const MemoryMaintenanceSchedulerKeys& keys) noexcept {
  if (const auto* key = std::get_if<std::string>(&keys)) return !key->empty();
  if (const auto* list = std::get_if<std::vector<std::string>>(&keys)) return !list->empty();
  return false;
}

MemoryMaintenanceSchedulerKeys register_memory_maintenance_scheduler(
    RegisterMemoryMaintenanceSchedulerArgs args) {
  std::optional<detail::MemoryMaintenanceRuntimeSupport> support =
      _resolve_memory_maintenance_runtime_support(args.config, args.in_memory_store);
  // Without a target the environment is not read, so a broken maintenance environment cannot
  // fail a manager that has nothing to maintain.
  if (!support) {
    if (args.settings && args.settings->enabled()) warn_memories_unmaintained(false);
    return std::monostate{};
  }

  MemoryMaintenanceSettings settings = args.settings ? *args.settings : MemoryMaintenanceSettings::from_env();
  if (!settings.enabled()) return std::monostate{};
  if (!support->vector_maintenance_supported)
    warn_memories_unmaintained(support->sqlite_history_scheduler_key && settings.retention_enabled);

  return _collapse_scheduler_keys(_register_memory_maintenance_schedulers({
      .support = std::move(*support),
      .settings = std::move(settings),
      .api_key = std::move(args.api_key),
      .instruction = std::move(args.instruction),
      .host = std::move(args.host),
  }));
}

bool release_memory_maintenance_scheduler(MemoryMaintenanceSchedulerKeys scheduler_key) {
  std::vector<std::string> keys;
  if (auto* key = std::get_if<std::string>(&scheduler_key)) {
    // Even an empty text is one key: the registry answers for it.
    keys.push_back(std::move(*key));
  } else if (auto* list = std::get_if<std::vector<std::string>>(&scheduler_key)) {
    keys = std::move(*list);
  }
  bool released = false;
  // Every key is released, also after one already stopped its scheduler.
  for (const std::string& key : keys) {
    if (release_process_local_memory_maintenance_scheduler(key)) released = true;
  }
  return released;
}

}  // namespace vesk_memory::memory_maintenance
