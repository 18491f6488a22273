// Where the guardrail's settings come from: the configuration's "memory_input_guardrail"
// section when it is non-empty, else the variables MEMORY_INPUT_GUARDRAIL_PROVIDER,
// MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES (a JSON array of strings) and
// MEMORY_INPUT_GUARDRAIL_MODEL_NAME, read afresh at every call.
//
//   std::optional<MemoryInputGuardrailConfig> settings = resolve_memory_input_guardrail_config(config);
//   if (!settings) return nullptr;                                   // switched off
//   std::vector<std::string> phrases = _build_effective_phrases(settings->additional_phrases);
//
// Only the provider variable can switch the guardrail off ("off" or "disabled" in any letter
// case), and only when no section is configured.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vesk_memory/configuration/config.hpp"

namespace vesk_memory::guardrails {

// The settings of one guardrail.
struct MemoryInputGuardrailConfig {
  // Always "vesk_guardrail_phrase_matcher".
  std::string provider;
  // The configured extra phrases, normalised and each once, in the given order.
  std::vector<std::string> additional_phrases;
  // Trimmed, never empty; letter case kept.
  std::string model_name;

  bool operator==(const MemoryInputGuardrailConfig&) const = default;
};

// The settings for `config`, or nothing when the environment switches the guardrail off.
// Raises host::ValueError, the first failing check winning:
//   "memory input guardrail provider must be 'vesk_guardrail_phrase_matcher'" (exact match,
//     absent from a section included);
//   "MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES must be one JSON array of strings" (not JSON, with
//     the decoding error as its cause; not an array; a non-text element), checked before the
//     provider on the environment path;
//   "memory input guardrail config must be a dictionary" ("config" neither null nor a map);
//   "guardrail phrase must be a non-empty string" (a blank or non-text phrase);
//   "memory input guardrail model_name must be a non-empty string" ("model_name" present but
//     not a non-blank text).
std::optional<MemoryInputGuardrailConfig> resolve_memory_input_guardrail_config(
    const builder::MemoryConfigInput& config);

// Whether the guardrail was asked for explicitly: a non-empty section, or any of the three
// variables set to a non-empty value (whatever the value). Never raises.
bool _has_explicit_memory_input_guardrail_config(const builder::MemoryConfigInput& config);

// The six built-in phrases in their order, then the additions that are not already there.
std::vector<std::string> _build_effective_phrases(const std::vector<std::string>& additional_phrases);

}  // namespace vesk_memory::guardrails
