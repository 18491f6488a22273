// vesk_memory::builder: the configuration API, build_from_env, build_memory_client,
// MemoryManagerConfig, MemoryManagerConfigBuilder and Neo4jGraphStoreConfig.
//
//   #include "vesk_memory/builder/builder.hpp"
//   auto config = vesk_memory::builder::MemoryManagerConfig::builder().llm.register_(lm).build();
//   auto client = vesk_memory::builder::build_memory_client("mem0", {.api_key = key});
#pragma once

#include "vesk_memory/builder/build_memory_client.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/configuration/knowledge_graph.hpp"
