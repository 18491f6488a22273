// vesk_memory::knowledge (retrieval): HybridMemoryRetriever, memory search joined with graph
// facts.
//
//   #include "vesk_memory/knowledge/retrieval/retrieval.hpp"
//   vesk_memory::knowledge::HybridMemoryRetriever retriever({.memory_client = client});
#pragma once

#include "vesk_memory/knowledge/retrieval/hybrid_retrieval.hpp"
