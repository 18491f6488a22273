// Graph-aware retrieval: HybridMemoryRetriever.
#pragma once

#include "vesk_memory/knowledge/retrieval/hybrid_retrieval.hpp"
