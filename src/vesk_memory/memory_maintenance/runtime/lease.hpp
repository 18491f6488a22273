// The distributed lease of a scheduled vector-store run: taken before the maintenance work so
// that only one process maintains a store per slot, given back in the run's clean-up.
//
//   std::shared_ptr<MemoryMaintenanceLease> lease = co_await _acquire_maintenance_lease(scanner, key);
//   if (lease) { ... renew through lease->renew() ...; co_await _release_maintenance_lease(lease); }
//
// Log lines, on the logger "vesk_memory.memory_maintenance.runtime":
//   warning "memory_maintenance_skipped scanner=%s reason=distributed_lease_unsupported"
//   info    "memory_maintenance_lease_unavailable scheduler_key=%s"
//   warning "memory_maintenance_lease_release_failed error_type=%s"
// Internal to the maintenance runtime.
#pragma once

#include <memory>
#include <string>

#include "host/task.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"

namespace vesk_memory::memory_maintenance {

// The acquired lease for `scheduler_key`, or null: a scanner without the MaintenanceLeaseFactory
// capability (one warning naming the scanner's class; nothing else is called), or a lease held
// by another contender (one info line; the lease is dropped without a release).
// Errors of creating the lease or of acquire() propagate, as does a factory that hands out no
// lease (host::RuntimeError "create_maintenance_lease returned no lease").
// REQUIRES: scanner is not null.
host::Task<std::shared_ptr<MemoryMaintenanceLease>> _acquire_maintenance_lease(
    std::shared_ptr<BaseMemoryMaintenanceStoreScanner> scanner, std::string scheduler_key);

// Gives `lease` back. An ordinary error of release() is logged by its class name and absorbed;
// cancellation propagates.
host::Task<void> _release_maintenance_lease(std::shared_ptr<MemoryMaintenanceLease> lease);

}  // namespace vesk_memory::memory_maintenance
