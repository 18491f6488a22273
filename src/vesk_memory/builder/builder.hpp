// The configuration API: MemoryManagerConfig, MemoryManagerConfigBuilder and
// Neo4jGraphStoreConfig.
#pragma once

#include "vesk_memory/builder/build_memory_client.hpp"
#include "vesk_memory/builder/memory_manager/builder.hpp"
#include "vesk_memory/builder/memory_manager/config.hpp"
#include "vesk_memory/builder/memory_manager/knowledge_graph.hpp"
