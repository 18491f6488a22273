// vesk_memory::knowledge (orchestration): MemoryKnowledgeOrchestrator, the memory client that
// keeps a knowledge graph in step with the memories it stores.
//
//   #include "vesk_memory/knowledge/orchestration/orchestration.hpp"
//   auto rows = co_await orchestrator->search(std::move(args));
#pragma once

#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"
