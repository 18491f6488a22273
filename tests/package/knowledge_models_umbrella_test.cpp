// The knowledge models header alone gives the four records offered to host code; this file
// includes nothing else of the library.
#include "vesk_memory/knowledge/models/models.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(KnowledgeModelsHeader, DeclaresTheFourRecords) {
  using namespace vesk_memory::knowledge;
  static_assert(std::is_default_constructible_v<ExtractedGraphPayload>);
  static_assert(sizeof(GraphContribution) > 0);
  static_assert(sizeof(KnowledgeFact) > 0);
  static_assert(sizeof(KnowledgeSeed) > 0);
}

}  // namespace
