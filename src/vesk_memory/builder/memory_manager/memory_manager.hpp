// vesk_memory::builder (memory-manager configuration): MemoryManagerConfig, its fluent builder
// MemoryManagerConfigBuilder and the graph-store record Neo4jGraphStoreConfig.
//
//   #include "vesk_memory/builder/memory_manager/memory_manager.hpp"
//   auto config = vesk_memory::builder::MemoryManagerConfig::builder().embedding.register_(em).build();
#pragma once

#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/configuration/knowledge_graph.hpp"
