// vesk_memory::knowledge: the knowledge area's public entry, the three contracts
// (BaseKnowledgeClient, BaseKnowledgeSeedResolver, BaseTextToGraphExtractor) and four records
// (ExtractedGraphPayload, GraphContribution, KnowledgeFact, KnowledgeSeed).
//
//   #include "vesk_memory/knowledge/knowledge.hpp"
//   class MyExtractor : public vesk_memory::knowledge::BaseTextToGraphExtractor { ... };
//
// The constants, KnowledgeDeleteTarget, the extractors, builders, stores, orchestration and
// retrieval each have their own header.
#pragma once

#include "vesk_memory/knowledge/contracts/contracts.hpp"
#include "vesk_memory/knowledge/models/models.hpp"
