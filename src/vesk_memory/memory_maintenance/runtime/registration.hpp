// Registering one manager's maintenance targets with the process-wide scheduler registry: one
// runner per target, all built from the one configuration snapshot of the support record.
//
//   std::vector<std::string> keys = _register_memory_maintenance_schedulers(
//       {.support = *support, .settings = settings, .api_key = key});
//   MemoryMaintenanceSchedulerKeys receipt = _collapse_scheduler_keys(std::move(keys));
//
// A key is returned only when the registry counts the caller as one of its owners, so handing
// the receipt back releases exactly the shares this registration took.
// Internal to the maintenance runtime; the memory manager uses runtime.hpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vesk_memory/memory_maintenance/runtime.hpp"
#include "vesk_memory/memory_maintenance/runtime/runner.hpp"
#include "vesk_memory/memory_maintenance/runtime/support.hpp"
#include "vesk_memory/memory_maintenance/scheduler_registry.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"

namespace vesk_memory::memory_maintenance {

struct RegisterMemoryMaintenanceSchedulersArgs {
  detail::MemoryMaintenanceRuntimeSupport support;
  MemoryMaintenanceSettings settings;
  std::optional<std::string> api_key;
  std::optional<std::string> instruction;
  std::optional<std::string> host;
};

// Registers the vector-store target (supported store with a key; its runner builds a scanner
// from the snapshot when a run starts), then the history target (a history file; no scanner).
// Returns the keys the caller now co-owns, vector-store key first; a key whose scheduler could
// not start is left out. Errors of the runner builder and the registry propagate.
std::vector<std::string> _register_memory_maintenance_schedulers(RegisterMemoryMaintenanceSchedulersArgs args);

struct RegisterOneMemoryMaintenanceSchedulerArgs {
  std::string scheduler_key;
  MemoryMaintenanceSettings settings;
  detail::MemoryMaintenanceRunnerInputs inputs;
  // Empty for a target without vector-store work.
  MemoryMaintenanceScannerBuilder scanner_builder;
};

// Builds the target's runner (no work of a run) and hands it to the registry; returns the
// registry's answer.
MemoryMaintenanceSchedulerOutcome _register_memory_maintenance_scheduler(RegisterOneMemoryMaintenanceSchedulerArgs args);

// No key: nothing; one key: that key as text; more: the list unchanged.
MemoryMaintenanceSchedulerKeys _collapse_scheduler_keys(std::vector<std::string> scheduler_keys);

namespace detail {

using MemoryMaintenanceRunnerBuilder = std::function<MemoryMaintenanceRunner(BuildMemoryMaintenanceRunnerArgs)>;

// Test seam: the runner builder registration uses from now on; null restores
// _build_memory_maintenance_runner.
void set_memory_maintenance_runner_builder(MemoryMaintenanceRunnerBuilder builder);

}  // namespace detail
}  // namespace vesk_memory::memory_maintenance
