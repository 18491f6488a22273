// Knowledge-graph retries of a scheduled maintenance run: replaying what earlier runs queued,
// and queueing what this run's synchronisations could not apply.
//
//   if (auto* store = _resolve_maintenance_mutation_retry_store(*scanner)) {
//     co_await _replay_maintenance_mutation_retries({.coordinator = orchestrator, .retry_store = store});
//     ... persist_failures = [store](auto result) {
//           return _persist_maintenance_mutation_failures({.retry_store = store, .result = result}); }
//   }
//
// Neither call lets an ordinary error out (each logs one line by the error's class name);
// cancellation passes through. Internal to the maintenance runtime.
#pragma once

#include <memory>

#include "host/task.hpp"
#include "vesk_memory/memory_maintenance/mutation.hpp"
#include "vesk_memory/memory_maintenance/store/scanner.hpp"

namespace vesk_memory::memory_maintenance {

// The scanner itself when it offers the retry store, else null.
MemoryMaintenanceMutationRetryStore* _resolve_maintenance_mutation_retry_store(
    BaseMemoryMaintenanceStoreScanner& scanner);

struct ReplayMaintenanceMutationRetriesArgs {
  std::shared_ptr<MemoryMaintenanceMutationCoordinator> coordinator;  // the plain coordinator
  // The run's scanner, which outlives the replay.
  MemoryMaintenanceMutationRetryStore* retry_store = nullptr;
};

// Replays one bounded batch of queued retries and removes the ones that synchronised.
host::Task<void> _replay_maintenance_mutation_retries(ReplayMaintenanceMutationRetriesArgs args);

struct PersistMaintenanceMutationFailuresArgs {
  MemoryMaintenanceMutationRetryStore* retry_store = nullptr;
  MemoryMaintenanceMutationResult result;
};

// Queues the failed rows of one synchronisation for a later run.
host::Task<void> _persist_maintenance_mutation_failures(PersistMaintenanceMutationFailuresArgs args);

}  // namespace vesk_memory::memory_maintenance
