// The knowledge header alone gives the three contracts and the four records offered to host
// code; this file includes nothing else of the library.
#include "vesk_memory/knowledge/knowledge.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(KnowledgeHeader, DeclaresTheContractsAndTheRecords) {
  using namespace vesk_memory::knowledge;
  static_assert(std::is_abstract_v<BaseKnowledgeClient>);
  static_assert(std::is_abstract_v<BaseKnowledgeSeedResolver>);
  static_assert(std::is_abstract_v<BaseTextToGraphExtractor>);
  static_assert(sizeof(ExtractedGraphPayload) > 0);
  static_assert(sizeof(GraphContribution) > 0);
  static_assert(sizeof(KnowledgeFact) > 0);
  static_assert(sizeof(KnowledgeSeed) > 0);
}

}  // namespace
