// The knowledge builders header alone gives both default builders; this file includes nothing
// else of the library.
#include "vesk_memory/knowledge/builders/builders.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(KnowledgeBuildersHeader, DeclaresBothDefaultBuilders) {
  using namespace vesk_memory;
  std::shared_ptr<knowledge::BaseKnowledgeClient> (*client)(const builder::MemoryConfigInput&) =
      &knowledge::build_default_knowledge_client;
  std::shared_ptr<knowledge::BaseTextToGraphExtractor> (*extractor)(const builder::MemoryConfigInput&) =
      &knowledge::build_default_text_to_graph_extractor;
  EXPECT_NE(client, nullptr);
  EXPECT_NE(extractor, nullptr);
}

}  // namespace
