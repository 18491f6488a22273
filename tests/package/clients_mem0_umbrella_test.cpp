// The memory-service client package header alone gives the client template, both concrete
// clients and the engine client's parsing default; this file includes nothing else of the
// library.
#include "vesk_memory/clients/mem0/mem0.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

using namespace vesk_memory::clients;

TEST(ClientsMem0Header, DeclaresTheTemplateAndBothClients) {
  static_assert(std::is_base_of_v<BaseMemoryClient, Mem0BaseClient>);
  static_assert(std::is_base_of_v<Mem0BaseClient, Mem0Client>);
  static_assert(std::is_base_of_v<Mem0BaseClient, Mem0SDKClient>);
  EXPECT_EQ(DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE, 4);
}

}  // namespace
