// ScopedMaintenanceRuntimeFactories: puts test doubles in place of what a scheduled
// maintenance run builds (its memory client, its text-to-graph extractor, its knowledge
// client) for the life of the object, then restores the library's own.
//
//   test_support::ScopedMaintenanceRuntimeFactories factories(
//       {.memory_client_factory = [client](auto...) { return client; }});
//   ... run a maintenance runner, or let a scheduler run it ...
//
// Fields left empty keep the library's builders. Header-only: the support library does not
// link the memory library.
// NOTE: the factories are process-wide; scheduler threads started meanwhile see them too.
#pragma once

#include <utility>

#include "vesk_memory/memory_maintenance/runtime/factories.hpp"

namespace test_support {

class ScopedMaintenanceRuntimeFactories {
 public:
  explicit ScopedMaintenanceRuntimeFactories(
      vesk_memory::memory_maintenance::detail::MemoryMaintenanceRuntimeFactories factories) {
    vesk_memory::memory_maintenance::detail::set_memory_maintenance_runtime_factories(std::move(factories));
  }
  ~ScopedMaintenanceRuntimeFactories() {
    vesk_memory::memory_maintenance::detail::set_memory_maintenance_runtime_factories({});
  }
  ScopedMaintenanceRuntimeFactories(const ScopedMaintenanceRuntimeFactories&) = delete;
  ScopedMaintenanceRuntimeFactories& operator=(const ScopedMaintenanceRuntimeFactories&) = delete;
};

}  // namespace test_support
