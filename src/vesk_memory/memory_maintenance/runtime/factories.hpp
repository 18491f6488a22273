// Where a scheduled maintenance run gets the objects it builds from the configuration snapshot:
// the memory client and the two knowledge-graph components.
//
//   auto client = detail::memory_maintenance_runtime_factories().memory_client_factory(
//       api_key, instruction, host, config);
//
// Test seam: detail::set_memory_maintenance_runtime_factories({.memory_client_factory = fake})
// replaces the factories a field at a time (an empty field keeps the library's own), and
// set_memory_maintenance_runtime_factories({}) restores all three. Runs read the factories
// once when they start, so a change reaches the next run, never one already running.
// Internal to the maintenance runtime.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vesk_memory/configuration/config.hpp"

namespace vesk_memory::clients {
class BaseMemoryClient;
}

namespace vesk_memory::knowledge {
class BaseTextToGraphExtractor;
class BaseKnowledgeClient;
}  // namespace vesk_memory::knowledge

namespace vesk_memory::memory_maintenance::detail {

struct MemoryMaintenanceRuntimeFactories {
  // Default: builder::build_from_env.
  std::function<std::shared_ptr<clients::BaseMemoryClient>(
      std::optional<std::string> api_key, std::optional<std::string> instruction,
      std::optional<std::string> host, builder::MemoryConfigInput config)>
      memory_client_factory;
  // Default: knowledge::build_default_text_to_graph_extractor.
  std::function<std::shared_ptr<knowledge::BaseTextToGraphExtractor>(const builder::MemoryConfigInput& config)>
      text_to_graph_extractor_builder;
  // Default: knowledge::build_default_knowledge_client.
  std::function<std::shared_ptr<knowledge::BaseKnowledgeClient>(const builder::MemoryConfigInput& config)>
      knowledge_client_builder;
};

// The factories in force, every field set. Safe from any thread.
MemoryMaintenanceRuntimeFactories memory_maintenance_runtime_factories();

// Replaces the factories in force; empty fields take the library's own. Safe from any thread.
void set_memory_maintenance_runtime_factories(MemoryMaintenanceRuntimeFactories factories);

}  // namespace vesk_memory::memory_maintenance::detail
