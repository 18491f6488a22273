// Scheduled maintenance as the memory manager uses it: registering a manager's maintenance
// schedulers at construction, and releasing them again.
//
//   MemoryMaintenanceSchedulerKeys keys = register_memory_maintenance_scheduler(
//       {.api_key = key, .config = config});
//   if (has_scheduler_keys(keys)) ... release_memory_maintenance_scheduler(keys);   // once
//
// A configuration may hold two targets: its vector store, when the "memory_store" (else
// "vector_store") section names "elasticsearch" or the embedded "memory" store (in a file, or in
// memory when the manager hands over its own store), and the engine's history database, when
// that lives in a file. With retention or deduplication enabled (the settings given, else the
// environment read at registration) each target gets a scheduler in the process-wide registry,
// shared with every manager whose configuration names the same target. The configuration is
// copied once at registration; every run rebuilds its clients from that copy, so later edits
// of the caller's configuration never reach a run.
// NOTE: the returned keys are the caller's receipt: hand them back exactly once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/memory_maintenance/store/embedded_factory.hpp"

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
  // The manager's own "memory" store when it is kept in memory alone: a run rebuilt from the
  // configuration would get a new, empty store, so runs are handed this one.
  std::optional<EmbeddedInMemoryStore> in_memory_store;
};

// Registers the schedulers the configuration supports when maintenance is enabled, starting
// new scheduler threads at once; returns the keys the caller now co-owns (a key whose scheduler
// could not start is left out). No configuration, or one without a target, returns nothing
// without reading the environment. Raises what MemoryMaintenanceSettings::from_env() raises
// for an invalid maintenance environment, and errors of copying the configuration.
MemoryMaintenanceSchedulerKeys register_memory_maintenance_scheduler(
    RegisterMemoryMaintenanceSchedulerArgs args);

// Gives up one share of every key in `scheduler_key`; the last owner of a key stops its
// scheduler. Returns whether at least one scheduler was stopped; nothing or an empty list
// returns false.
bool release_memory_maintenance_scheduler(MemoryMaintenanceSchedulerKeys scheduler_key);

}  // namespace vesk_memory::memory_maintenance
