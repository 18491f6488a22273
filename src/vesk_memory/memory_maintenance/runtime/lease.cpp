#include "vesk_memory/memory_maintenance/runtime/lease.hpp"

#include <cassert>
#include <utility>

#include "host/errors.hpp"
#include "vesk_core/logging.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

vesk_core::Logger& logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.runtime");
  return *instance;
}

}  // namespace

host::Task<std::shared_ptr<MemoryMaintenanceLease>> _acquire_maintenance_lease(
    std::shared_ptr<BaseMemoryMaintenanceStoreScanner> scanner, std::string scheduler_key) {
  assert(scanner != nullptr);
  auto* factory = dynamic_cast<MaintenanceLeaseFactory*>(scanner.get());
  if (factory == nullptr) {
    // Without a lease two processes could maintain one store at once: skip rather than risk it.
    logger().warning("memory_maintenance_skipped scanner=%s reason=distributed_lease_unsupported",
                     scanner->class_name());
    co_return nullptr;
  }
  std::shared_ptr<MemoryMaintenanceLease> lease = factory->create_maintenance_lease(scheduler_key);
  if (lease == nullptr) throw host::RuntimeError("create_maintenance_lease returned no lease");
  if (co_await lease->acquire()) co_return lease;
  logger().info("memory_maintenance_lease_unavailable scheduler_key=%s", scheduler_key);
  co_return nullptr;
}

host::Task<void> _release_maintenance_lease(std::shared_ptr<MemoryMaintenanceLease> lease) {
  try {
    co_await lease->release();
  } catch (const host::Exception& error) {
    // The lease expires on its own; the run's other clean-up and its outcome matter more.
    logger().warning("memory_maintenance_lease_release_failed error_type=%s", error.class_name());
  }
}

}  // namespace vesk_memory::memory_maintenance
