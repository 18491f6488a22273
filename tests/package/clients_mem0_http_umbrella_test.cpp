// The HTTP clients header alone gives the self-hosted REST client and the HTTP memory client;
// this file includes nothing else of the library.
#include "vesk_memory/clients/mem0/http/http.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(ClientsMem0HttpHeader, DeclaresBothHttpClients) {
  using namespace vesk_memory::clients;
  static_assert(std::is_base_of_v<Mem0BaseClient, Mem0Client>);
  static_assert(std::is_base_of_v<Mem0Provider, AsyncSelfHostedMemoryClient>);
  static_assert(!std::is_abstract_v<AsyncSelfHostedMemoryClient>);
}

}  // namespace
