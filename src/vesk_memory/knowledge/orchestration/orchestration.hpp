// Knowledge orchestration: MemoryKnowledgeOrchestrator.
#pragma once

#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"
