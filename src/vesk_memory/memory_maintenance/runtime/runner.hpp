// The body of one scheduled maintenance run, built once per registered target.
//
//   MemoryMaintenanceRunner runner = _build_memory_maintenance_runner(
//       {.inputs = inputs, .settings = settings, .scanner_builder = builder});   // no work yet
//   MemoryMaintenanceRunResult result = co_await runner.fn();                      // one run
//
// One run rebuilds everything from the configuration snapshot: a memory client (serving the
// manager's own store when that is kept in memory alone; a store or history in a file is shared
// within the process by every engine opened on it, the manager's too), and with a scanner
// builder a scanner and the lease (taken under `vector_scheduler_key`, else `scheduler_key`). With the lease it runs the vector phase (vector_phase.hpp); then always the
// SQLite history phase, whose result is the run's. Without the lease (held elsewhere, or a
// scanner that cannot make one) the vector phase is skipped and the result carries no failure.
// On every exit (result, error, cancellation) the run then releases what it built, in this
// order: the lease, the knowledge client, the scanner, the memory client (cleanup.hpp). The
// clean-up changes neither the result nor the error, and runs to its end when the run is
// cancelled meanwhile. Errors of building the client, the scanner, the lease or the graph
// objects, and MemoryMaintenanceLeaseLostError, propagate after the clean-up.
// Internal to the maintenance runtime.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"
#include "vesk_memory/memory_maintenance/runtime/support.hpp"
#include "vesk_memory/memory_maintenance/scheduler.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"

namespace vesk_memory::clients {
class BaseMemoryClient;
}

namespace vesk_memory::memory_maintenance {

// Builds the vector-store scanner of one run; called only when a run starts.
using MemoryMaintenanceScannerBuilder = std::function<std::shared_ptr<BaseMemoryMaintenanceStoreScanner>()>;

struct BuildMemoryMaintenanceRunnerArgs {
  detail::MemoryMaintenanceRunnerInputs inputs;
  MemoryMaintenanceSettings settings;
  // Empty for a runner without vector-store work.
  MemoryMaintenanceScannerBuilder scanner_builder;
};

// The runner "_runner" of one target. Building it does no work of a run.
MemoryMaintenanceRunner _build_memory_maintenance_runner(BuildMemoryMaintenanceRunnerArgs args);

// Hands the manager's store kept in memory alone to `memory_client`, a run's client before its
// first operation, when it runs the in-process engine: its merges and deletes then reach the
// memories the scanner reads. Nothing for another client, or while the manager made no store.
void _serve_manager_store(clients::BaseMemoryClient& memory_client,
                          const std::optional<EmbeddedInMemoryStore>& in_memory_store);

// The maintenance scanner for `config`; raises ValueError "Memory maintenance requires a
// supported vector-store configuration." when the configuration yields none.
std::shared_ptr<BaseMemoryMaintenanceStoreScanner> _require_memory_maintenance_store_scanner(
    const builder::MemoryConfigInput& config, const EmbeddedInMemoryStore* in_memory = nullptr);

}  // namespace vesk_memory::memory_maintenance
