// The engine client module header alone gives the engine client and its parsing default; this
// file includes nothing else of the library.
#include "vesk_memory/clients/mem0/sdk/client/client.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(ClientsMem0SdkClientHeader, DeclaresTheEngineClientAndItsDefault) {
  using namespace vesk_memory::clients;
  static_assert(std::is_base_of_v<Mem0BaseClient, Mem0SDKClient>);
  static_assert(!std::is_abstract_v<Mem0SDKClient>);
  EXPECT_EQ(DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE, 4);
}

}  // namespace
