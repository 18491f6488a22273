// The language-model section builder (section "llm") and the reranker section builder
// (section "reranker"), reached as the configuration builder's `llm` and `reranker`.
//
//   builder.llm.register_(lm_invoker, {.temperature = 0.2})
//       .reranker.similarity_based(em_invoker, {.top_k = 5});
//   builder.llm.register_component(std::make_shared<MyMemoryComponent>());
//
// The "llm" section always has the provider "vesk_inference" and holds either an invoker with
// its options or a component alone. The reranker is optional and never filled from the
// environment. Every call replaces its whole section.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/value.hpp"
#include "vesk_inference/base_em_invoker.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_memory/builder/memory_manager/sections/common.hpp"
#include "vesk_memory/builder/memory_manager/shared/vocabulary.hpp"
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_vesk_component_runner.hpp"

namespace vesk_memory::builder {

// Optional settings of MemoryManagerLLMBuilder::register_().
struct LLMRegisterOptions {
  // Model name override; written when set.
  std::optional<std::string> model;
  // Written always; nullopt is written as null.
  std::optional<double> temperature = 0.1;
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

namespace detail {

host::Value registered_llm_config(const std::shared_ptr<vesk_inference::BaseLMInvoker>& lm_invoker,
                                  const LLMRegisterOptions& options);
host::Value similarity_reranker_config(const std::shared_ptr<vesk_inference::BaseEMInvoker>& em_invoker,
                                       const SimilarityRerankerOptions& options);
host::Value llm_reranker_config(const LLMRerankerOptions& options);

}  // namespace detail

// Writes section "llm" with provider "vesk_inference". `Root` models RootBuilderProtocol.
template <class Root>
class MemoryManagerLLMBuilder {
 public:
  explicit MemoryManagerLLMBuilder(Root& root_builder) : _root_builder(root_builder) {}

  // Settings, in this order: "lm_invoker" (the very object), "temperature", then "model" and
  // "invoke_kwargs" (a copy) when set and, for the kwargs, non-empty. Nothing else is validated.
  // Throws ValueError "lm_invoker must be provided" for a null invoker, TypeError when
  // invoke_kwargs is neither null nor a map.
  Root& register_(std::shared_ptr<vesk_inference::BaseLMInvoker> lm_invoker,
                  LLMRegisterOptions options = {}) {
    return _set_llm_config(detail::registered_llm_config(lm_invoker, options));
  }

  // Settings {"lm_component": the very object} and nothing else (no temperature, no model).
  // Recommended: an llm::BaseMemoryLMComponent.
  // Throws the ValueErrors of clients::validate_lm_component() before anything is written.
  Root& register_component(const host::Value& lm_component) {
    _validate_lm_component_registration(lm_component);
    return _set_llm_config(host::Value::map({{"lm_component", lm_component}}));
  }

 private:
  // The root builder copies `config`, so it is handed over as is.
  Root& _set_llm_config(host::Value config) {
    return _root_builder.set_provider_config(CONFIG_KEYS.llm, PROVIDERS.vesk_inference,
                                             std::move(config));
  }
  static void _validate_lm_component_registration(const host::Value& lm_component) {
    clients::validate_lm_component(lm_component);
  }

  Root& _root_builder;
};

// Writes section "reranker". `Root` models RootBuilderProtocol.
template <class Root>
class MemoryManagerRerankerBuilder {
 public:
  explicit MemoryManagerRerankerBuilder(Root& root_builder) : _root_builder(root_builder) {}

  // The library's own similarity reranker, run after searches: provider
  // "vesk_retrieval_similarity" with "em_invoker" (the very object), then "top_k" when set and
  // "invoke_kwargs" (a copy) whenever it is a map.
  // Throws ValueError "em_invoker must be provided" for a null invoker, TypeError when
  // invoke_kwargs is neither null nor a map.
  Root& similarity_based(std::shared_ptr<vesk_inference::BaseEMInvoker> em_invoker,
                         SimilarityRerankerOptions options = {}) {
    return _root_builder.set_provider_config(
        CONFIG_KEYS.reranker, PROVIDERS.vesk_retrieval_similarity,
        detail::similarity_reranker_config(em_invoker, options));
  }

  // A language-model reranker handed to the engine: provider "llm_reranker" with, in order,
  // "llm" ({"provider": trimmed llm_provider, "config": nested}), "temperature", "max_tokens",
  // then "model", "api_key", "top_k", "scoring_prompt" when set. The nested settings are a
  // copy of llm_config with "temperature" and "max_tokens", and "model" and "api_key" when set,
  // written over it.
  // Throws ValueError "reranker LLM provider must be provided" for a blank llm_provider,
  // TypeError when llm_config is neither null nor a map.
  Root& llm_reranker(LLMRerankerOptions options = {}) {
    return _root_builder.set_provider_config(CONFIG_KEYS.reranker, PROVIDERS.llm_reranker,
                                             detail::llm_reranker_config(options));
  }

  // Any provider (trimmed, case kept) with a copy of `config` (a map; null gives an empty map).
  // Throws ValueError "reranker provider must be provided" when `provider` is not text or is
  // blank, TypeError when `config` is neither null nor a map.
  Root& register_(const host::Value& provider, const host::Value& config = host::Value()) {
    std::string name = normalize_provider_name(provider, "reranker");
    return _root_builder.set_provider_config(CONFIG_KEYS.reranker, name,
                                             detail::copy_mapping(config));
  }

 private:
  Root& _root_builder;
};

}  // namespace vesk_memory::builder
