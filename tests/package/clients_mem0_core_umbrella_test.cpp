// The client core header alone gives the client template; this file includes nothing else of
// the library.
#include "vesk_memory/clients/mem0/core/core.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(ClientsMem0CoreHeader, DeclaresTheClientTemplate) {
  using namespace vesk_memory::clients;
  static_assert(std::is_base_of_v<BaseMemoryClient, Mem0BaseClient>);
  static_assert(std::is_abstract_v<Mem0BaseClient>);
}

}  // namespace
