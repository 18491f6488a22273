// The knowledge area's public entry: the three contracts (BaseKnowledgeClient,
// BaseKnowledgeSeedResolver, BaseTextToGraphExtractor) and four records
// (ExtractedGraphPayload, GraphContribution, KnowledgeFact, KnowledgeSeed).
//
// The constants, KnowledgeDeleteTarget, the extractors, builders, stores, orchestration and
// retrieval each have their own header.
#pragma once

#include "vesk_memory/knowledge/contracts/contracts.hpp"
#include "vesk_memory/knowledge/models/models.hpp"
