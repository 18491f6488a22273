#include "vesk_memory/memory_maintenance/runtime/cleanup.hpp"

#include <exception>
#include <string_view>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/task_handle.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/knowledge/contracts/base.hpp"
#include "vesk_memory/memory_maintenance/runtime/lease.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

vesk_core::Logger& logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.runtime");
  return *instance;
}

host::Task<void> cleanup_in_order(detail::MemoryMaintenanceRunResources resources) {
  // The lease first: another process may take the store over while the rest is released.
  if (resources.lease) co_await _release_maintenance_lease(resources.lease);
  if (resources.knowledge_client) {
    co_await _cleanup_runtime_resource(resources.knowledge_client,
                                       {.resource_name = "memory_maintenance_knowledge_client"});
  }
  if (resources.scanner) {
    co_await _cleanup_runtime_resource(resources.scanner, {.resource_name = "memory_maintenance_scanner"});
  }
  if (resources.memory_client) {
    co_await _cleanup_runtime_resource(resources.memory_client,
                                       {.resource_name = "memory_maintenance_memory_client"});
  }
}

// Runs `work` as its own task and waits for its end through every cancellation of the caller
// (each one only ends that shielded wait), then raises the last cancellation received.
host::Task<void> run_to_end_holding_off_cancellation(host::Task<void> work) {
  host::TaskHandle<void> task = host::create_task(std::move(work));
  std::exception_ptr cancellation;
  while (!task.done()) {
    try {
      co_await host::shield(task.wait());
    } catch (const host::CancelledError&) {
      cancellation = std::current_exception();
    }
  }
  co_await task.wait();  // the work's own error, if any
  if (cancellation) std::rethrow_exception(cancellation);
}

}  // namespace

host::Task<void> _cleanup_runtime_resource(detail::RuntimeResourceHooks hooks, CleanupRuntimeResourceArgs args) {
  std::string_view method;
  try {
    if (hooks.cleanup_runtime_resources != nullptr) {
      method = "_cleanup_runtime_resources";
      co_await hooks.cleanup_runtime_resources->_cleanup_runtime_resources();
    } else if (hooks.aclose != nullptr) {
      method = "aclose";
      co_await hooks.aclose->aclose();
    } else if (hooks.async_close != nullptr) {
      method = "close";
      co_await hooks.async_close->close();
    } else if (hooks.close != nullptr) {
      method = "close";
      hooks.close->close();
    }
  } catch (const host::Exception& error) {
    // One object that fails to close must not keep the run's other objects open.
    logger().warning("memory_maintenance_runtime_cleanup_failed resource=%s method=%s error_type=%s",
                     args.resource_name, method, error.class_name());
  }
}

namespace detail {

host::Task<void> _cleanup_memory_maintenance_run(MemoryMaintenanceRunResources resources) {
  co_await run_to_end_holding_off_cancellation(cleanup_in_order(std::move(resources)));
}

}  // namespace detail

}  // namespace vesk_memory::memory_maintenance
