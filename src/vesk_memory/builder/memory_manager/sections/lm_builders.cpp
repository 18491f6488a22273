/*
 * Turns the typed options of the language-model and reranker builders into the settings maps that
 * the header's templates hand to the root builder. The functions share no state, and their checks
 * throw before set_provider_config is reached, so a refused call leaves the section as it was.
 */
#include "vesk_memory/builder/memory_manager/sections/lm_builders.hpp"

#include "host/errors.hpp"
#include "host/pyjson.hpp"

namespace vesk_memory::builder::detail {

host::Value registered_llm_config(const std::shared_ptr<vesk_inference::BaseLMInvoker>& lm_invoker,
                                  const LLMRegisterOptions& options) {
  // Tested first: a null invoker together with a malformed invoke_kwargs gives the ValueError, not
  // the TypeError.
  if (!lm_invoker) throw host::ValueError(std::string(LM_INVOKER_REQUIRED_ERROR));
  host::Value config = host::Value::map(
      {{"lm_invoker", lm_invoker},
       {"temperature", options.temperature ? host::Value(*options.temperature) : host::Value()}});
  if (options.model) config["model"] = *options.model;
  auto invoke_kwargs = copy_optional_mapping(options.invoke_kwargs);
  // Truthiness drops an empty map as well as an absent one.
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

host::Value llm_reranker_config(const LLMRerankerOptions& options) {
  // Runs before llm_config is copied, so a blank provider is reported ahead of a malformed map.
  std::string provider = normalize_provider_name(options.llm_provider, "reranker LLM");

  // The caller's nested settings first; the explicit arguments win over their entries.
  host::Value nested = copy_mapping(options.llm_config);
  // Both are overwritten even when left at their defaults: llm_config {"temperature": 0.7,
  // "top_p": 0.9} ends as temperature 0.0, max_tokens 100, top_p 0.9.
  nested["temperature"] = options.temperature;
  nested["max_tokens"] = options.max_tokens;
  // When unset, an entry from llm_config survives, but only in the nested map; it is not copied to
  // the outer level below.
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

}  // namespace vesk_memory::builder::detail
