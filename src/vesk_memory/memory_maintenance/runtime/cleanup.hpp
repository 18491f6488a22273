// Releasing what a scheduled maintenance run built: one object through the first clean-up hook
// it offers, and the whole run's objects in their fixed order.
//
//   co_await _cleanup_runtime_resource(scanner, {.resource_name = "memory_maintenance_scanner"});
//   co_await detail::_cleanup_memory_maintenance_run(resources);   // at the end of every run
//
// Hooks (utils/cleanup_hooks.hpp), tried in this order, only the first one found is called,
// even when it fails: "_cleanup_runtime_resources", "aclose", "close" (awaited or not). An
// object without any is left alone, silently. An ordinary error of the hook is logged as
//   warning "memory_maintenance_runtime_cleanup_failed resource=%s method=%s error_type=%s"
// on the logger "vesk_memory.memory_maintenance.runtime" and absorbed.
// Internal to the maintenance runtime.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "host/task.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"
#include "vesk_memory/utils/cleanup_hooks.hpp"

namespace vesk_memory::clients {
class BaseMemoryClient;
}

namespace vesk_memory::knowledge {
class BaseKnowledgeClient;
}

namespace vesk_memory::memory_maintenance {

struct CleanupRuntimeResourceArgs {
  std::string resource_name;  // for the warning only
};

namespace detail {

// The clean-up hooks one object offers (null where it offers none), and the object itself,
// kept alive while its hook runs.
struct RuntimeResourceHooks {
  std::shared_ptr<const void> owner;
  utils::RuntimeResourcesCleanup* cleanup_runtime_resources = nullptr;
  utils::AsyncAclosable* aclose = nullptr;
  AsyncClosable* async_close = nullptr;
  utils::Closable* close = nullptr;
};

template <class T>
RuntimeResourceHooks find_runtime_resource_hooks(std::shared_ptr<T> resource) {
  static_assert(std::is_polymorphic_v<T> && !std::is_const_v<T>, "hooks are found by dynamic_cast");
  RuntimeResourceHooks hooks;
  if (T* object = resource.get()) {
    hooks.cleanup_runtime_resources = dynamic_cast<utils::RuntimeResourcesCleanup*>(object);
    hooks.aclose = dynamic_cast<utils::AsyncAclosable*>(object);
    hooks.async_close = dynamic_cast<AsyncClosable*>(object);
    hooks.close = dynamic_cast<utils::Closable*>(object);
  }
  hooks.owner = std::move(resource);
  return hooks;
}

}  // namespace detail

// Releases one object through the first hook of `hooks`. Never raises an ordinary error;
// cancellation propagates.
host::Task<void> _cleanup_runtime_resource(detail::RuntimeResourceHooks hooks, CleanupRuntimeResourceArgs args);

// The same for any polymorphic object (null: nothing to release).
template <class T>
host::Task<void> _cleanup_runtime_resource(std::shared_ptr<T> resource, CleanupRuntimeResourceArgs args) {
  return _cleanup_runtime_resource(detail::find_runtime_resource_hooks(std::move(resource)), std::move(args));
}

namespace detail {

// What one run built and must release; null where it built nothing.
struct MemoryMaintenanceRunResources {
  std::shared_ptr<MemoryMaintenanceLease> lease;  // an acquired lease only
  std::shared_ptr<knowledge::BaseKnowledgeClient> knowledge_client;
  std::shared_ptr<BaseMemoryMaintenanceStoreScanner> scanner;
  std::shared_ptr<clients::BaseMemoryClient> memory_client;
};

// Releases, one after the other: the lease, the knowledge client, the scanner, the memory
// client. A failing step does not stop the next. The clean-up runs to its end even when the
// awaiting task is cancelled meanwhile; that cancellation is raised once it has ended.
host::Task<void> _cleanup_memory_maintenance_run(MemoryMaintenanceRunResources resources);

}  // namespace detail

}  // namespace vesk_memory::memory_maintenance
