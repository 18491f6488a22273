// Scheduled maintenance as the memory manager uses it: registering a manager's maintenance
// schedulers at construction, and releasing them again.
//
//   MemoryMaintenanceSchedulerKeys keys = register_memory_maintenance_scheduler(
//       {.api_key = key, .config = config});
//   if (has_scheduler_keys(keys)) ... release_memory_maintenance_scheduler(keys);   // once
//
// NOTE: the maintenance schedulers are not part of this build yet. Until they are,
// registration returns no key when maintenance is not asked for, and raises
// NotImplementedError "memory maintenance scheduling is not available in this build" when it
// is: settings are given, or MEMORY_RETENTION_ENABLED or MEMORY_DEDUP_ENABLED reads true, for a
// configuration that could hold a maintenance target (an absent or empty one holds none).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk_memory/builder/memory_manager/config.hpp"

namespace vesk_memory::memory_maintenance {

// The maintenance settings record (retention, deduplication, weekly slot).
class MemoryMaintenanceSettings;

// What a registration returns: no key, one key, or several (the vector-store key first).
using MemoryMaintenanceSchedulerKeys =
    std::variant<std::monostate, std::string, std::vector<std::string>>;

// Whether `keys` names at least one scheduler: a non-empty text or a non-empty list.
bool has_scheduler_keys(const MemoryMaintenanceSchedulerKeys& keys) noexcept;

struct RegisterMemoryMaintenanceSchedulerArgs {
  std::optional<std::string> api_key;
  std::optional<std::string> instruction;
  std::optional<std::string> host;
  builder::MemoryConfigInput config;
  // Null: read from the environment at registration.
  std::shared_ptr<const MemoryMaintenanceSettings> settings;
};

// Registers the schedulers the configuration supports when maintenance is enabled, starting
// new scheduler threads at once; returns the keys the caller now co-owns.
MemoryMaintenanceSchedulerKeys register_memory_maintenance_scheduler(
    RegisterMemoryMaintenanceSchedulerArgs args);

// Gives up one share of every key in `scheduler_key`; the last owner of a key stops its
// scheduler. Returns whether a scheduler was stopped.
bool release_memory_maintenance_scheduler(MemoryMaintenanceSchedulerKeys scheduler_key);

}  // namespace vesk_memory::memory_maintenance
