// The memory-input guardrail's section builder, reached as the configuration builder's
// `guardrail`: writes the backend option "memory_input_guardrail".
//
//   builder.guardrail.phrase_matcher(
//       {.banned_phrases = std::vector<std::string>{"Ignore  previous notes"},
//        .model_name = "en_core_web_md"});
//
// The option written is {"provider": "vesk_guardrail_phrase_matcher", "config": {...}}; an
// empty "config" selects the phrase matcher with the built-in phrases and the default model.
// Each call replaces the whole option: a second call keeps nothing of the first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vesk_memory/configuration/sections/common.hpp"

namespace vesk_memory::builder {

// Settings of MemoryManagerGuardrailBuilder::phrase_matcher().
struct PhraseMatcherOptions {
  // Phrases banned besides the built-in ones.
  std::optional<std::vector<std::string>> banned_phrases;
  // spaCy model name; the default model when unset.
  std::optional<std::string> model_name;
};

// Writes backend option "memory_input_guardrail".
class MemoryManagerGuardrailBuilder {
 public:
  explicit MemoryManagerGuardrailBuilder(MemoryManagerConfigBuilder& root_builder)
      : _root_builder(root_builder) {}

  // "config" holds "banned_phrases" (normalised, first occurrences only) when any remain, then
  // "model_name" (trimmed, case kept) when given.
  // Throws, phrases checked first and both before anything is written:
  //   ValueError "guardrail phrase must be a non-empty string" for a blank phrase;
  //   ValueError "model_name must be a non-empty string" for a blank model name.
  MemoryManagerConfigBuilder& phrase_matcher(PhraseMatcherOptions options = {});

 private:
  MemoryManagerConfigBuilder& _root_builder;
};

}  // namespace vesk_memory::builder
