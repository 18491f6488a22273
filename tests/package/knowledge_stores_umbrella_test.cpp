// The knowledge stores header alone gives the graph knowledge client; this file includes
// nothing else of the library.
#include "vesk_memory/knowledge/stores/stores.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(KnowledgeStoresHeader, DeclaresTheGraphKnowledgeClient) {
  using namespace vesk_memory::knowledge;
  static_assert(std::is_base_of_v<BaseKnowledgeClient, GraphDataStoreKnowledgeClient>);
  static_assert(!std::is_abstract_v<GraphDataStoreKnowledgeClient>);
}

}  // namespace
