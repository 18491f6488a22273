/*
 * Awaits the wrapped coordinator first and the failure callback second, so a caller gets its
 * answer only once any failed rows have been handed on.
 */
#include "vesk_memory/maintenance_contracts/mutation.hpp"

#include <cassert>
#include <utility>

namespace vesk_memory::memory_maintenance {

DurableMemoryMaintenanceMutationCoordinator::DurableMemoryMaintenanceMutationCoordinator(
    Options options)
    : _coordinator(std::move(options.coordinator)),
      _persist_failures(std::move(options.persist_failures)) {
  // Checks the members, because options has already been moved from here.
  assert(_coordinator != nullptr);
  assert(_persist_failures != nullptr);
}

host::Task<MemoryMaintenanceMutationResult>
DurableMemoryMaintenanceMutationCoordinator::synchronize_maintenance_mutations(
    SynchronizeMaintenanceMutationsArgs args) {
  MemoryMaintenanceMutationResult answer =
      co_await _coordinator->synchronize_maintenance_mutations(std::move(args));
  // Only failures need a later retry; an answer without any is never persisted.
  if (!answer.failed_updated_memories.empty() || !answer.failed_deleted_memories.empty()) {
    // Passes a copy, since the same answer is still returned below.
    co_await _persist_failures(answer);
  }
  co_return answer;
}

}  // namespace vesk_memory::memory_maintenance
