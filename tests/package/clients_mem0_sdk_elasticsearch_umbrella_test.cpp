// The engine's Elasticsearch store header alone gives the store, its defaults and the index
// migration; this file includes nothing else of the library.
#include "vesk_memory/clients/mem0/sdk/elasticsearch/elasticsearch.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(ClientsMem0SdkElasticsearchHeader, DeclaresTheStoreItsDefaultsAndTheMigration) {
  using namespace vesk_memory::clients;
  static_assert(std::is_base_of_v<mem0::VectorStoreBase, ElasticsearchDB>);
  static_assert(!std::is_abstract_v<ElasticsearchDB>);
  static_assert(std::is_function_v<decltype(migrate_memory_index)>);
  EXPECT_TRUE(DEFAULT_MEMORIES_SORT().is_array());
  EXPECT_EQ(MAX_NUM_CANDIDATES_MULTIPLIER, 10'000);
}

}  // namespace
