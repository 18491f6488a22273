// The engine's inference bridge header alone gives its language model and embedder with their
// configurations; this file includes nothing else of the library.
#include "vesk_memory/clients/mem0/sdk/inference/inference.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(ClientsMem0SdkInferenceHeader, DeclaresTheEnginesModelAndEmbedder) {
  using namespace vesk_memory::clients;
  static_assert(std::is_base_of_v<mem0::LLMBase, Mem0VeskInferenceLLM>);
  static_assert(std::is_base_of_v<mem0::BaseLlmConfig, VeskInferenceLlmConfig>);
  static_assert(std::is_base_of_v<mem0::EmbeddingBase, Mem0VeskInferenceEmbedder>);
  static_assert(std::is_base_of_v<mem0::BaseEmbedderConfig, VeskInferenceEmbedderConfig>);
  static_assert(!std::is_abstract_v<Mem0VeskInferenceLLM>);
  static_assert(!std::is_abstract_v<Mem0VeskInferenceEmbedder>);
}

}  // namespace
