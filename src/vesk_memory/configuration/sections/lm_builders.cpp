/*
 * Builds the provider sections for the language model and the reranker. Free functions check the
 * arguments and assemble a config map, and the public methods pair it with a provider name for
 * set_provider_config(), which replaces the section whole, so nothing of an earlier call remains.
 * The ways to choose a language model all end in _set_llm_config() under one provider name; the
 * map then holds either "lm_invoker" or "lm_component". Maps are finished before the root builder
 * is called, so a throw while building one changes nothing.
 */
#include "vesk_memory/configuration/sections/lm_builders.hpp"

#include <utility>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_component_runner.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/llm/no_language_model.hpp"

namespace vesk_memory::builder {
namespace {

using detail::copy_mapping;
using detail::copy_optional_mapping;

host::Value registered_llm_config(const std::shared_ptr<vesk_inference::BaseLMInvoker>& lm_invoker,
                                  const LLMRegisterOptions& options) {
  if (!lm_invoker) throw host::ValueError(std::string(detail::LM_INVOKER_REQUIRED_ERROR));
  // "temperature" is always present, null when unset, whereas "model" is left out when unset.
  host::Value config = host::Value::map(
      {{"lm_invoker", lm_invoker},
       {"temperature", options.temperature ? host::Value(*options.temperature) : host::Value()}});
  if (options.model) config["model"] = *options.model;
  auto invoke_kwargs = copy_optional_mapping(options.invoke_kwargs);
  // An empty map counts as no kwargs and writes no key; a value that is not a map has already
  // thrown in the copy above.
  if (invoke_kwargs && host::truthy(*invoke_kwargs)) config["invoke_kwargs"] = std::move(*invoke_kwargs);
  return config;
}

host::Value similarity_reranker_config(const std::shared_ptr<vesk_inference::BaseEMInvoker>& em_invoker,
                                       const SimilarityRerankerOptions& options) {
  if (!em_invoker) throw host::ValueError("em_invoker must be provided");
  host::Value config = host::Value::map({{"em_invoker", em_invoker}});
  if (options.top_k) config["top_k"] = *options.top_k;
  // Unlike the "llm" section, an empty map is written: it is an explicit choice of no kwargs.
  if (auto invoke_kwargs = copy_optional_mapping(options.invoke_kwargs)) {
    config["invoke_kwargs"] = std::move(*invoke_kwargs);
  }
  return config;
}

// The settings go to two levels: temperature, max_tokens, model and api_key are written both in
// the nested "llm" config and beside it, while top_k and scoring_prompt are written only at the
// outer level.
host::Value llm_reranker_config(const LLMRerankerOptions& options) {
  std::string provider = normalize_provider_name(options.llm_provider, "reranker LLM");

  // The caller's nested settings first; the explicit arguments win over their entries.
  host::Value nested = copy_mapping(options.llm_config);
  // These two overwrite unconditionally: llm_config {"temperature": 0.9, "top_p": 0.5} with
  // options.temperature 0.0 ends with temperature 0.0 and top_p 0.5.
  nested["temperature"] = options.temperature;
  nested["max_tokens"] = options.max_tokens;
  // When options.model is unset, a "model" from llm_config survives, but only in the nested map;
  // the outer one then has no "model". The same holds for "api_key".
  if (options.model) nested["model"] = *options.model;
  if (options.api_key) nested["api_key"] = *options.api_key;

  host::Value config = host::Value::map(
      {{"llm", host::Value::map({{"provider", provider}, {"config", std::move(nested)}})},
       {"temperature", options.temperature},
       {"max_tokens", options.max_tokens}});
  if (options.model) config["model"] = *options.model;
  if (options.api_key) config["api_key"] = *options.api_key;
  if (options.top_k) config["top_k"] = *options.top_k;
  if (options.scoring_prompt) config["scoring_prompt"] = *options.scoring_prompt;
  return config;
}

}  // namespace

MemoryManagerConfigBuilder& MemoryManagerLLMBuilder::register_(
    std::shared_ptr<vesk_inference::BaseLMInvoker> lm_invoker, LLMRegisterOptions options) {
  return _set_llm_config(registered_llm_config(lm_invoker, options));
}

MemoryManagerConfigBuilder& MemoryManagerLLMBuilder::register_component(
    const host::Value& lm_component) {
  // Must come before the write, so that a component the check throws on leaves the present section
  // in place.
  _validate_lm_component_registration(lm_component);
  return _set_llm_config(host::Value::map({{"lm_component", lm_component}}));
}

// Having no model is stored as an ordinary "lm_invoker" with a null temperature, so the section
// keeps the shape that register_() gives it.
MemoryManagerConfigBuilder& MemoryManagerLLMBuilder::no_model() {
  return register_(std::make_shared<llm::NoLanguageModel>());
}

MemoryManagerConfigBuilder& MemoryManagerLLMBuilder::_set_llm_config(host::Value config) {
  return _root_builder.set_provider_config(CONFIG_KEYS.llm, PROVIDERS.vesk_inference,
                                           std::move(config));
}

void MemoryManagerLLMBuilder::_validate_lm_component_registration(const host::Value& lm_component) {
  clients::validate_lm_component(lm_component);
}

// The provider name matters beyond this section: the native configuration leaves the similarity
// reranker out, because the library applies it itself after searches.
MemoryManagerConfigBuilder& MemoryManagerRerankerBuilder::similarity_based(
    std::shared_ptr<vesk_inference::BaseEMInvoker> em_invoker, SimilarityRerankerOptions options) {
  return _root_builder.set_provider_config(CONFIG_KEYS.reranker,
                                           PROVIDERS.vesk_retrieval_similarity,
                                           similarity_reranker_config(em_invoker, options));
}

MemoryManagerConfigBuilder& MemoryManagerRerankerBuilder::llm_reranker(LLMRerankerOptions options) {
  return _root_builder.set_provider_config(CONFIG_KEYS.reranker, PROVIDERS.llm_reranker,
                                           llm_reranker_config(options));
}

// Accepts a provider of the caller's choice; a null config is stored as an empty map, and its
// entries are not checked here.
MemoryManagerConfigBuilder& MemoryManagerRerankerBuilder::register_(const host::Value& provider,
                                                                    const host::Value& config) {
  std::string name = normalize_provider_name(provider, "reranker");
  return _root_builder.set_provider_config(CONFIG_KEYS.reranker, name, copy_mapping(config));
}

}  // namespace vesk_memory::builder
