/*
 * Keeps one process-wide set of factory overrides and hands out complete copies of it. A setter
 * call replaces the whole stored set, empty fields included, while the getter copies that set
 * under the lock and fills the gaps in its copy. The stored set therefore keeps its empty fields,
 * and the defaults are chosen again on each read.
 */
#include "vesk_memory/memory_maintenance/runtime/factories.hpp"

#include <mutex>
#include <utility>

#include "host/no_destructor.hpp"
#include "vesk_memory/builder/build_memory_client.hpp"
#include "vesk_memory/knowledge/builders/builders.hpp"

namespace vesk_memory::memory_maintenance::detail {

namespace {

// Guards the factories: registration and tests set them while scheduler threads read them.
struct FactoriesSlot {
  std::mutex lock;
  MemoryMaintenanceRuntimeFactories factories;
};

FactoriesSlot& slot() {
  static host::NoDestructor<FactoriesSlot> instance;
  return *instance;
}

// Works on its own copy, field by field: with only memory_client_factory set, that one is kept and
// the two knowledge builders get the library's functions.
MemoryMaintenanceRuntimeFactories with_defaults(MemoryMaintenanceRuntimeFactories factories) {
  if (!factories.memory_client_factory) {
    factories.memory_client_factory = [](std::optional<std::string> api_key,
                                         std::optional<std::string> instruction,
                                         std::optional<std::string> host, builder::MemoryConfigInput config) {
      return builder::build_from_env(std::move(api_key), std::move(instruction), std::move(host),
                                     std::move(config));
    };
  }
  if (!factories.text_to_graph_extractor_builder)
    factories.text_to_graph_extractor_builder = knowledge::build_default_text_to_graph_extractor;
  if (!factories.knowledge_client_builder)
    factories.knowledge_client_builder = knowledge::build_default_knowledge_client;
  return factories;
}

}  // namespace

MemoryMaintenanceRuntimeFactories memory_maintenance_runtime_factories() {
  FactoriesSlot& current = slot();
  MemoryMaintenanceRuntimeFactories factories;
  {
    // The lock covers the copy alone; filling in defaults touches nothing shared.
    std::lock_guard guard(current.lock);
    factories = current.factories;
  }
  return with_defaults(std::move(factories));
}

void set_memory_maintenance_runtime_factories(MemoryMaintenanceRuntimeFactories factories) {
  FactoriesSlot& current = slot();
  std::lock_guard guard(current.lock);
  current.factories = std::move(factories);
}

}  // namespace vesk_memory::memory_maintenance::detail
