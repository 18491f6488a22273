// The language-model section builder (section "llm") and the reranker section builder
// (section "reranker"), reached as the configuration builder's `llm` and `reranker`.
//
//   builder.llm.register_(lm_invoker, {.temperature = 0.2})
//       .reranker.similarity_based(em_invoker, {.top_k = 5});
//   builder.llm.register_component(std::make_shared<MyMemoryComponent>());
//   builder.llm.no_model();   // no language model: adds store messages as given
//
// The "llm" section always has the provider "vesk_inference" and holds either an invoker with
// its options or a component alone. The reranker is optional and never filled from the
// environment. Every call replaces its whole section.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/value.hpp"
#include "mem0/configs/llms.hpp"
#include "vesk_inference/base_em_invoker.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_memory/configuration/sections/common.hpp"
#include "vesk_memory/configuration/shared/vocabulary.hpp"

namespace vesk_memory::builder {

// Optional settings of MemoryManagerLLMBuilder::register_().
struct LLMRegisterOptions {
  // Model name override; written when set.
  std::optional<std::string> model;
  // Written always; nullopt is written as null.
  std::optional<double> temperature = mem0::LlmDefaults::TEMPERATURE;
  // A map of invocation arguments, or null; written only when non-empty.
  host::Value invoke_kwargs;
};

// Optional settings of MemoryManagerRerankerBuilder::similarity_based().
struct SimilarityRerankerOptions {
  // Final output limit after local reranking; written when set, 0 included.
  std::optional<std::int64_t> top_k;
  // A map forwarded to the embedding invoker, or null; written whenever it is a map, an empty
  // one included.
  host::Value invoke_kwargs;
};

// Settings of MemoryManagerRerankerBuilder::llm_reranker().
struct LLMRerankerOptions {
  std::string llm_provider = PROVIDERS.openai;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::int64_t> top_k;
  double temperature = 0.0;
  std::int64_t max_tokens = 100;
  std::optional<std::string> scoring_prompt;
  // The nested language-model settings to start from: a map, or null.
  host::Value llm_config;
};

// Writes section "llm" with provider "vesk_inference".
class MemoryManagerLLMBuilder {
 public:
  explicit MemoryManagerLLMBuilder(MemoryManagerConfigBuilder& root_builder)
      : _root_builder(root_builder) {}

  // Settings, in this order: "lm_invoker" (the very object), "temperature", then "model" and
  // "invoke_kwargs" (a copy) when set and, for the kwargs, non-empty. Nothing else is validated.
  // Throws ValueError "lm_invoker must be provided" for a null invoker, TypeError when
  // invoke_kwargs is neither null nor a map.
  MemoryManagerConfigBuilder& register_(std::shared_ptr<vesk_inference::BaseLMInvoker> lm_invoker,
                                        LLMRegisterOptions options = {});

  // Settings {"lm_component": the very object} and nothing else (no temperature, no model).
  // Recommended: an llm::BaseMemoryLMComponent.
  // Throws the ValueErrors of clients::validate_lm_component() before anything is written.
  MemoryManagerConfigBuilder& register_component(const host::Value& lm_component);

  // No language model: register_() of an llm::NoLanguageModel, so the section is set and
  // build() reads no model variable. Adds must pass infer=false; MemoryManager refuses one
  // asking for inference with MemoryInputError before anything is stored.
  MemoryManagerConfigBuilder& no_model();

 private:
  // The root builder copies `config`, so it is handed over as is.
  MemoryManagerConfigBuilder& _set_llm_config(host::Value config);
  static void _validate_lm_component_registration(const host::Value& lm_component);

  MemoryManagerConfigBuilder& _root_builder;
};

// Writes section "reranker".
class MemoryManagerRerankerBuilder {
 public:
  explicit MemoryManagerRerankerBuilder(MemoryManagerConfigBuilder& root_builder)
      : _root_builder(root_builder) {}

  // The library's own similarity reranker, run after searches: provider
  // "vesk_retrieval_similarity" with "em_invoker" (the very object), then "top_k" when set and
  // "invoke_kwargs" (a copy) whenever it is a map.
  // Throws ValueError "em_invoker must be provided" for a null invoker, TypeError when
  // invoke_kwargs is neither null nor a map.
  MemoryManagerConfigBuilder& similarity_based(std::shared_ptr<vesk_inference::BaseEMInvoker> em_invoker,
                                               SimilarityRerankerOptions options = {});

  // A language-model reranker handed to the engine: provider "llm_reranker" with, in order,
  // "llm" ({"provider": trimmed llm_provider, "config": nested}), "temperature", "max_tokens",
  // then "model", "api_key", "top_k", "scoring_prompt" when set. The nested settings are a
  // copy of llm_config with "temperature" and "max_tokens", and "model" and "api_key" when set,
  // written over it.
  // Throws ValueError "reranker LLM provider must be provided" for a blank llm_provider,
  // TypeError when llm_config is neither null nor a map.
  MemoryManagerConfigBuilder& llm_reranker(LLMRerankerOptions options = {});

  // Any provider (trimmed, case kept) with a copy of `config` (a map; null gives an empty map).
  // Throws ValueError "reranker provider must be provided" when `provider` is not text or is
  // blank, TypeError when `config` is neither null nor a map.
  MemoryManagerConfigBuilder& register_(const host::Value& provider,
                                        const host::Value& config = host::Value());

 private:
  MemoryManagerConfigBuilder& _root_builder;
};

}  // namespace vesk_memory::builder
