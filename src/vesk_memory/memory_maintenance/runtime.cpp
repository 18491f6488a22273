#include "vesk_memory/memory_maintenance/runtime.hpp"

#include <cstdlib>
#include <string_view>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

// The maintenance switches' boolean reading: "1", "true", "yes", "y", "on", trimmed, any case.
bool env_flag(const char* name) {
  const std::optional<std::string> raw = host::getenv(name);
  if (!raw) return false;
  const std::string value = host::lower(host::py_strip(*raw));
  return value == "1" || value == "true" || value == "yes" || value == "y" || value == "on";
}

// An absent or empty configuration names no memory store and no history database.
bool may_hold_maintenance_target(const builder::MemoryConfigInput& config) {
  if (std::holds_alternative<std::monostate>(config)) return false;
  if (const auto* payload = std::get_if<host::Value>(&config)) {
    if (payload->is_null()) return false;
    if (payload->is_map() && payload->as_map().empty()) return false;
  }
  return true;
}

}  // namespace

bool has_scheduler_keys(const MemoryMaintenanceSchedulerKeys& keys) noexcept {
  if (const auto* key = std::get_if<std::string>(&keys)) return !key->empty();
  if (const auto* list = std::get_if<std::vector<std::string>>(&keys)) return !list->empty();
  return false;
}

MemoryMaintenanceSchedulerKeys register_memory_maintenance_scheduler(
    RegisterMemoryMaintenanceSchedulerArgs args) {
  if (!may_hold_maintenance_target(args.config)) return std::monostate{};
  const bool requested = args.settings != nullptr || env_flag("MEMORY_RETENTION_ENABLED") ||
                         env_flag("MEMORY_DEDUP_ENABLED");
  if (requested) {
    throw host::NotImplementedError("memory maintenance scheduling is not available in this build");
  }
  return std::monostate{};
}

bool release_memory_maintenance_scheduler(MemoryMaintenanceSchedulerKeys /*scheduler_key*/) {
  // No registration hands out keys yet, so there is never a scheduler to stop.
  return false;
}

}  // namespace vesk_memory::memory_maintenance
