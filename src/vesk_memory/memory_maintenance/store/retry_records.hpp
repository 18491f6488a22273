// The durable retry records every store's retry store keeps: one per failed row.
//
//   for (const MemoryMaintenanceMutationRetry& record : build_maintenance_mutation_retries(result)) ...
#pragma once

#include <vector>

#include "vesk_memory/maintenance_contracts/mutation.hpp"

namespace vesk_memory::memory_maintenance {

// One record per failed row with an id, keyed by the row id: failed updates "replace", then
// failed deletes "delete"; a later entry of the same id replaces the record in its place.
std::vector<MemoryMaintenanceMutationRetry> build_maintenance_mutation_retries(
    const MemoryMaintenanceMutationResult& result);

}  // namespace vesk_memory::memory_maintenance
