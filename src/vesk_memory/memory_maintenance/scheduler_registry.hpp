// The process-wide registry of maintenance schedulers: at most one scheduler per key, shared by
// every owner that registers the key and stopped when the last owner releases it or the
// process exits.
//
//   auto outcome = ensure_memory_maintenance_scheduler(
//       {.scheduler_key = key, .settings = settings, .runner = runner});
//   if (counts_owner(outcome)) ... release_memory_maintenance_scheduler({.scheduler_key = key});
//
// The first registration of a key wins: later owners share its scheduler, whose settings and
// runner stay those it was started with. An exit hook, registered once before the first thread
// starts, stops every scheduler at normal process exit.
// NOTE: a stop waits at most 1 s per scheduler, outside the registry's lock; a scheduler busy
// in a run finishes it on its own thread, which never keeps the process from exiting.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vesk_memory/memory_maintenance/scheduler.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"

namespace vesk_memory::memory_maintenance {

// What one ensure call did. Only `registered` and `reused` count the caller as an owner.
enum class MemoryMaintenanceSchedulerOutcome { registered, reused, skipped, start_failed };

inline bool counts_owner(MemoryMaintenanceSchedulerOutcome outcome) {
  return outcome == MemoryMaintenanceSchedulerOutcome::registered ||
         outcome == MemoryMaintenanceSchedulerOutcome::reused;
}

struct EnsureMemoryMaintenanceSchedulerArgs {
  std::optional<std::string> scheduler_key;
  MemoryMaintenanceSettings settings;
  MemoryMaintenanceRunner runner;
};

// Starts and registers a scheduler for the key on its first owner; counts every later owner.
//   skipped       settings not enabled (checked first), or no key / an empty key
//   start_failed  the thread could not start; nothing is registered or counted
//   reused        the key's scheduler is shared; a scheduler whose thread has ended (or was
//                 stopped behind the registry's back) is first replaced by a new one built
//                 from `args`, so no owner is handed a dead scheduler
//   registered    a new scheduler was started
// Errors building the scheduler itself propagate with nothing registered.
MemoryMaintenanceSchedulerOutcome ensure_memory_maintenance_scheduler(EnsureMemoryMaintenanceSchedulerArgs args);

struct ReleaseMemoryMaintenanceSchedulerArgs {
  std::optional<std::string> scheduler_key;
};

// Drops one owner of the key. True only when this call removed the last owner and stopped the
// scheduler; false for an empty, unknown or still shared key.
bool release_memory_maintenance_scheduler(ReleaseMemoryMaintenanceSchedulerArgs args);

// Stops and forgets every scheduler, whatever its owners (the exit hook; callable directly).
void _shutdown_all_memory_maintenance_schedulers();

// Registers the exit hook with host::at_exit, at most once per process.
void _register_atexit_once();

namespace detail {

// Test seams. Options given to every scheduler the registry builds from now on (clock, poll
// interval, stop wait, a failing start); std::nullopt restores the defaults.
void set_registry_scheduler_options(std::optional<MemoryMaintenanceScheduler::Options> options);
// The scheduler registered for `key`, or null.
std::shared_ptr<MemoryMaintenanceScheduler> registered_scheduler(const std::string& key);
// How many times the exit hook was handed to host::at_exit (0 or 1).
int exit_hook_registrations();

}  // namespace detail
}  // namespace vesk_memory::memory_maintenance
