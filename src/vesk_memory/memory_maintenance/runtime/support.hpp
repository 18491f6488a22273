// What a manager's configuration offers scheduled maintenance: its targets, each under a
// stable scheduler key, and the configuration snapshot every run rebuilds its clients from.
//
//   if (auto support = _resolve_memory_maintenance_runtime_support(config))
//     ... support->vector_scheduler_key, support->sqlite_history_scheduler_key ...
//
// Internal to the maintenance runtime; the memory manager uses runtime.hpp.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/memory_maintenance/store/embedded_factory.hpp"

namespace vesk_memory::memory_maintenance {

namespace detail {

// What one manager's configuration supports.
struct MemoryMaintenanceRuntimeSupport {
  // Set whenever the configuration yields a non-blank key, even for an unsupported store.
  std::optional<std::string> vector_scheduler_key;
  // True only for a supported store kind with a vector key.
  bool vector_maintenance_supported = false;
  // Set only for a history database in a file.
  std::optional<std::string> sqlite_history_scheduler_key;
  // Taken at registration and never written again: both runners of one registration read
  // this one object, and nothing the caller changes later reaches it.
  std::shared_ptr<const builder::MemoryConfigInput> config_snapshot;
  // The manager's own store in memory, handed to every run's scanner.
  std::optional<EmbeddedInMemoryStore> in_memory_store;
};

// What one scheduler's runner is built from.
struct MemoryMaintenanceRunnerInputs {
  std::optional<std::string> api_key;
  std::optional<std::string> instruction;
  std::optional<std::string> host;
  std::shared_ptr<const builder::MemoryConfigInput> config;  // the registration's snapshot
  std::string scheduler_key = "unknown";
  // The identity the vector-store run takes its lease under; none without vector work.
  std::optional<std::string> vector_scheduler_key;
  // Whether this runner owns retention of the engine's history database.
  bool sqlite_history_enabled = false;
  // The manager's own store kept in memory alone, which the run's client then serves.
  std::optional<EmbeddedInMemoryStore> in_memory_store;
};

}  // namespace detail

// The targets `config` supports, or nothing when it supports none (an absent configuration
// calls nothing else).
std::optional<detail::MemoryMaintenanceRuntimeSupport> _resolve_memory_maintenance_runtime_support(
    const builder::MemoryConfigInput& config, const std::optional<EmbeddedInMemoryStore>& in_memory_store = std::nullopt);

// The key without surrounding white space; nothing for an absent or blank key.
std::optional<std::string> _normalize_scheduler_key(const std::optional<std::string>& value);

// An independent copy of `config`, of the same kind (a configuration object always as a plain
// MemoryManagerConfig); live invokers stay shared. Throws TypeError for a payload that is not
// a map, as clone_memory_config_payload() does.
builder::MemoryConfigInput _clone_memory_maintenance_runtime_config(const builder::MemoryConfigInput& config);

}  // namespace vesk_memory::memory_maintenance
