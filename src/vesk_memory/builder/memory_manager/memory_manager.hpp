// The memory manager's configuration API: the configuration object, its fluent builder and
// the Neo4j graph-store record.
#pragma once

#include "vesk_memory/builder/memory_manager/builder.hpp"
#include "vesk_memory/builder/memory_manager/config.hpp"
#include "vesk_memory/builder/memory_manager/knowledge_graph.hpp"
