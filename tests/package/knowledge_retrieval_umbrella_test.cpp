// The knowledge retrieval header alone gives the hybrid retriever; this file includes nothing
// else of the library.
#include "vesk_memory/knowledge/retrieval/retrieval.hpp"

#include <gtest/gtest.h>

namespace {

TEST(KnowledgeRetrievalHeader, DeclaresTheHybridRetriever) {
  static_assert(sizeof(vesk_memory::knowledge::HybridMemoryRetriever) > 0);
}

}  // namespace
