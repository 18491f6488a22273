// The knowledge contracts: BaseKnowledgeClient, BaseKnowledgeSeedResolver,
// BaseTextToGraphExtractor (with their argument structs).
#pragma once

#include "vesk_memory/knowledge/contracts/base.hpp"
