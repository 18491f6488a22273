#include "vesk_memory/memory_maintenance/runtime/runner.hpp"

#include "host/errors.hpp"

// Placeholder until the run is built: registration may still name the runner.
namespace vesk_memory::memory_maintenance {

MemoryMaintenanceRunner _build_memory_maintenance_runner(BuildMemoryMaintenanceRunnerArgs /*args*/) {
  throw host::NotImplementedError("the scheduled maintenance run is not built yet");
}

std::shared_ptr<BaseMemoryMaintenanceStoreScanner> _require_memory_maintenance_store_scanner(
    const builder::MemoryConfigInput& /*config*/) {
  throw host::NotImplementedError("the scheduled maintenance run is not built yet");
}

}  // namespace vesk_memory::memory_maintenance
