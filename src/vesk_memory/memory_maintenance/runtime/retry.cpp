#include "vesk_memory/memory_maintenance/runtime/retry.hpp"

#include "host/errors.hpp"

// Placeholder until retry replay is built.
namespace vesk_memory::memory_maintenance {

MemoryMaintenanceMutationRetryStore* _resolve_maintenance_mutation_retry_store(
    BaseMemoryMaintenanceStoreScanner& /*scanner*/) {
  return nullptr;
}

host::Task<void> _replay_maintenance_mutation_retries(ReplayMaintenanceMutationRetriesArgs /*args*/) {
  throw host::NotImplementedError("retry replay is not built yet");
  co_return;
}

host::Task<void> _persist_maintenance_mutation_failures(PersistMaintenanceMutationFailuresArgs /*args*/) {
  throw host::NotImplementedError("retry persistence is not built yet");
  co_return;
}

}  // namespace vesk_memory::memory_maintenance
