// The knowledge orchestration header alone gives the orchestrator; this file includes nothing
// else of the library.
#include "vesk_memory/knowledge/orchestration/orchestration.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(KnowledgeOrchestrationHeader, DeclaresTheOrchestrator) {
  using namespace vesk_memory;
  static_assert(std::is_base_of_v<clients::BaseMemoryClient, knowledge::MemoryKnowledgeOrchestrator>);
  static_assert(!std::is_abstract_v<knowledge::MemoryKnowledgeOrchestrator>);
}

}  // namespace
