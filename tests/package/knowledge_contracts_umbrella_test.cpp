// The knowledge contracts header alone gives the three contracts; this file includes nothing
// else of the library.
#include "vesk_memory/knowledge/contracts/contracts.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(KnowledgeContractsHeader, DeclaresTheThreeContracts) {
  using namespace vesk_memory::knowledge;
  static_assert(std::is_abstract_v<BaseKnowledgeClient>);
  static_assert(std::is_abstract_v<BaseKnowledgeSeedResolver>);
  static_assert(std::is_abstract_v<BaseTextToGraphExtractor>);
}

}  // namespace
