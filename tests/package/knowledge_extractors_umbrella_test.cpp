// The knowledge extractors header alone gives the contribution factory, the text-to-graph
// extractor and the seed resolver; this file includes nothing else of the library.
#include "vesk_memory/knowledge/extractors/extractors.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(KnowledgeExtractorsHeader, DeclaresTheFactoryTheExtractorAndTheResolver) {
  using namespace vesk_memory::knowledge;
  GraphContribution (*build)(GraphContributionBuildArgs) = &GraphContributionFactory::build;
  EXPECT_NE(build, nullptr);
  static_assert(std::is_base_of_v<BaseTextToGraphExtractor, VeskMiscTextToGraphExtractor>);
  static_assert(!std::is_abstract_v<VeskMiscTextToGraphExtractor>);
  static_assert(std::is_base_of_v<BaseKnowledgeSeedResolver, TextToGraphKnowledgeSeedResolver>);
  static_assert(!std::is_abstract_v<TextToGraphKnowledgeSeedResolver>);
}

}  // namespace
