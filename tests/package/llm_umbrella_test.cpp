// The llm header alone gives the memory language-model component contract, its default
// component and its request and response records; this file includes nothing else of the
// library.
#include "vesk_memory/llm/llm.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(LlmHeader, DeclaresTheComponentTypes) {
  using namespace vesk_memory::llm;
  static_assert(std::is_abstract_v<BaseMemoryLMComponent>);
  static_assert(std::is_base_of_v<BaseMemoryLMComponent, MemoryLMComponent>);
  static_assert(!std::is_abstract_v<MemoryLMComponent>);
  static_assert(std::is_class_v<MemoryLLMRequest>);
  static_assert(std::is_base_of_v<host::Object, MemoryLLMResponse>);
}

}  // namespace
