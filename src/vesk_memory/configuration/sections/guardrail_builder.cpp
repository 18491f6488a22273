/*
 * Checks and normalises the phrases and the model name into a local map, then stores it with one
 * root-builder call, so a throw on either leaves the earlier option as it was.
 */
#include "vesk_memory/configuration/sections/guardrail_builder.hpp"

#include <utility>

#include "host/errors.hpp"
#include "host/text.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/configuration/shared/guardrail.hpp"
#include "vesk_memory/configuration/shared/vocabulary.hpp"

namespace vesk_memory::builder {

MemoryManagerConfigBuilder& MemoryManagerGuardrailBuilder::phrase_matcher(PhraseMatcherOptions options) {
  host::Value config(host::Value::Map{});
  if (options.banned_phrases) {
    auto phrases = normalize_guardrail_phrase_list(*options.banned_phrases);
    // An empty list writes no key, just as if banned_phrases were unset.
    if (!phrases.empty()) config["banned_phrases"] = host::Value::List(phrases.begin(), phrases.end());
  }
  if (options.model_name) {
    // Trimmed before the test: "  " throws, while " en_core_web_md " is stored as
    // "en_core_web_md".
    std::string model_name = host::py_strip(*options.model_name);
    if (model_name.empty()) throw host::ValueError("model_name must be a non-empty string");
    config["model_name"] = std::move(model_name);
  }
  return _root_builder.set_backend_option(
      CONFIG_KEYS.memory_input_guardrail,
      host::Value::map({{"provider", PROVIDERS.vesk_guardrail_phrase_matcher},
                        {"config", std::move(config)}}));
}

}  // namespace vesk_memory::builder
