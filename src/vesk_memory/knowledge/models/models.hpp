// vesk_memory::knowledge (models): ExtractedGraphPayload, GraphContribution, KnowledgeFact and
// KnowledgeSeed, the knowledge records offered to host code. KnowledgeDeleteTarget is reached
// through "vesk_memory/knowledge/models/schema.hpp" only.
//
//   #include "vesk_memory/knowledge/models/models.hpp"
//   vesk_memory::knowledge::KnowledgeFact fact{.fact_id = "f1", .text = "Alice knows Bob"};
#pragma once

#include "vesk_memory/knowledge/models/schema.hpp"
