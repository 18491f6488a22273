// The root header alone gives a host every public name: this file includes nothing else of
// the library and uses each of them.
#include "vesk_memory/vesk_memory.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace {

using namespace vesk_memory;

// The static_asserts are settled while compiling, so a name missing from the root header stops the
// build rather than failing a run.
TEST(RootHeader, DeclaresTheFacadeConfigurationClientsAndComponents) {
  static_assert(std::is_class_v<MemoryManager>);
  static_assert(std::is_class_v<builder::MemoryManagerConfig>);
  static_assert(std::is_class_v<builder::Neo4jGraphStoreConfig>);
  // Unlike is_class_v, which a forward declaration satisfies, is_base_of_v needs the derived class
  // complete, so the header must bring in its full definition.
  static_assert(std::is_base_of_v<clients::BaseMemoryClient, clients::Mem0Client>);
  static_assert(std::is_enum_v<MemoryProviderType>);
  static_assert(std::is_base_of_v<llm::BaseMemoryLMComponent, llm::MemoryLMComponent>);
  static_assert(std::is_class_v<llm::MemoryLLMRequest> && std::is_class_v<llm::MemoryLLMResponse>);
  // The pointer's type picks the overload that takes the provider enum; another takes the name as
  // a string_view. A changed parameter or return type no longer compiles here.
  std::shared_ptr<clients::BaseMemoryClient> (*factory)(MemoryProviderType, builder::MemoryClientArgs) =
      &builder::build_memory_client;
  EXPECT_NE(factory, nullptr);
}

TEST(RootHeader, DeclaresEveryPublicError) {
  static_assert(std::is_base_of_v<BaseMemoryError, BaseChatHistoryError>);
  static_assert(std::is_base_of_v<BaseMemoryError, BaseMemoryProviderError>);
  // is_base_of_v also accepts indirect bases, so a class put between two of these levels keeps the
  // assertions true.
  static_assert(std::is_base_of_v<BaseMemoryProviderError, BaseMem0Error>);
  static_assert(std::is_base_of_v<BaseMemoryError, MemoryConfigurationError>);
  static_assert(std::is_base_of_v<BaseChatHistoryError, ChatHistoryConfigurationError>);
  static_assert(std::is_base_of_v<BaseChatHistoryError, ChatHistoryInputError>);
  static_assert(std::is_base_of_v<BaseMemoryError, MemoryInputError>);
  static_assert(std::is_base_of_v<BaseMemoryError, MemoryOperationError>);
  static_assert(std::is_base_of_v<BaseMemoryError, memory_maintenance::MemoryMaintenanceLeaseLostError>);
  // Each CODE is copied into a std::string, giving the braced list one element type.
  for (const std::string& code : {std::string(Mem0AuthError::CODE), std::string(Mem0TimeoutError::CODE),
                                  std::string(Mem0UnavailableError::CODE), std::string(Mem0RateLimitError::CODE),
                                  std::string(Mem0ResponseError::CODE), std::string(Mem0OperationError::CODE)}) {
    EXPECT_FALSE(code.empty());
  }
  // This code is pinned to its exact text, while those above need only be non-empty.
  EXPECT_EQ(memory_maintenance::MemoryMaintenanceLeaseLostError::CODE, "VESK-MEM-MAINTENANCE-LEASE-LOST");
}

}  // namespace
