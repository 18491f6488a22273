/*
 * Resolves the guardrail's settings from one of two sources and runs both through the same
 * normaliser. A non-empty section goes to it directly; otherwise the environment variables are
 * assembled into a payload of the same shape, unless the provider variable switches the guardrail
 * off first. The test for an explicit request uses the same section check and the same variables.
 * No settings are kept between calls, so a changed environment shows at the next one.
 */
#include "vesk_memory/guardrails/guardrail_config.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "host/value.hpp"
#include "vesk_memory/configuration/shared.hpp"

namespace vesk_memory::guardrails {

namespace {

constexpr std::array<std::string_view, 2> _DISABLED_MEMORY_INPUT_GUARDRAIL_PROVIDERS{"off", "disabled"};

constexpr const char* BANNED_PHRASES_ERROR =
    "MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES must be one JSON array of strings";

// An empty map counts as no section, as does a value that is not a map; both leave the decision to
// the environment.
bool has_section(const host::Value& section) { return section.is_map() && !section.as_map().empty(); }

// The payload must be a map: has_section establishes that for a section, and the environment path
// builds one. The checks run in the order provider, config, phrases, model name, and the first
// failure is the one thrown.
MemoryInputGuardrailConfig _normalize_guardrail_payload(const host::Value& payload) {
  const host::Value::Map& fields = payload.as_map();

  const std::string& expected = builder::PROVIDERS.vesk_guardrail_phrase_matcher;
  const host::Value* provider = fields.find("provider");
  if (provider == nullptr || !provider->is_string() || provider->as_string() != expected)
    throw host::ValueError("memory input guardrail provider must be '" + expected + "'");

  // Stands in for a missing or null "config", so the lookups below need no null case. It is static
  // because options may point to it for the rest of the call.
  static const host::Value no_options = host::Value::map({});
  const host::Value* options = fields.find("config");
  if (options == nullptr || options->is_null()) options = &no_options;
  if (!options->is_map()) throw host::ValueError("memory input guardrail config must be a dictionary");

  const host::Value* phrases = options->as_map().find("banned_phrases");
  std::vector<std::string> additional =
      builder::normalize_guardrail_phrase_list(phrases != nullptr ? *phrases : host::Value());

  std::string model_name(builder::DEFAULT_MEMORY_INPUT_GUARDRAIL_MODEL_NAME);
  if (const host::Value* raw = options->as_map().find("model_name")) {
    // A present key must hold a name: null does not fall back to the default.
    if (!raw->is_string() || host::py_strip(raw->as_string()).empty())
      throw host::ValueError("memory input guardrail model_name must be a non-empty string");
    model_name = host::py_strip(raw->as_string());
  }
  return MemoryInputGuardrailConfig{
      .provider = provider->as_string(), .additional_phrases = std::move(additional), .model_name = std::move(model_name)};
}

// Accepts ["a", "b"]; a bare "a", {"a": 1} and ["a", 1] are all refused with the same message, and
// only text that fails to decode adds a cause. Blank strings pass here and are left to the phrase
// normaliser.
host::Value decode_banned_phrases(const std::string& raw) {
  host::Json decoded;
  try {
    decoded = host::json_loads(raw);
  } catch (const host::Exception&) {
    host::ValueError error(BANNED_PHRASES_ERROR);
    error.set_cause(std::current_exception());
    throw error;
  }
  if (!decoded.is_array()) throw host::ValueError(BANNED_PHRASES_ERROR);
  for (const host::Json& item : decoded) {
    if (!item.is_string()) throw host::ValueError(BANNED_PHRASES_ERROR);
  }
  return host::Value::from_json(decoded);
}

std::optional<MemoryInputGuardrailConfig> _resolve_memory_input_guardrail_config_from_env() {
  const std::optional<std::string> provider =
      builder::get_optional_env(builder::MEMORY_INPUT_GUARDRAIL_PROVIDER_ENV);
  if (provider) {
    // Neither trimmed nor otherwise forgiven: " off" is a wrong provider, not a switch.
    const std::string word = host::lower(*provider);
    for (std::string_view disabled : _DISABLED_MEMORY_INPUT_GUARDRAIL_PROVIDERS) {
      // Leaves before the other two variables are read, so with the provider set to "OFF" a
      // malformed phrase list raises nothing.
      if (word == disabled) return std::nullopt;
    }
  }

  host::Value options = host::Value::map({});
  if (auto phrases = builder::get_optional_env(builder::MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES_ENV))
    options["banned_phrases"] = decode_banned_phrases(*phrases);
  if (auto model_name = builder::get_optional_env(builder::MEMORY_INPUT_GUARDRAIL_MODEL_NAME_ENV))
    options["model_name"] = *model_name;
  // Named with the variable and every accepted value (after the phrases, whose refusal comes
  // first): "false" or "none" reads as a switch to whoever set it, and the section's message
  // would name neither.
  if (provider && *provider != builder::PROVIDERS.vesk_guardrail_phrase_matcher) {
    // The comparison above keeps letter case, unlike the one for the disabling words: "Off"
    // switches the guardrail off, but the provider's name in capitals ends here.
    throw host::in_own_words(host::ValueError(
        std::string(builder::MEMORY_INPUT_GUARDRAIL_PROVIDER_ENV) + " must be 'off' or 'disabled' (no guardrail) or '" +
        builder::PROVIDERS.vesk_guardrail_phrase_matcher + "' (the phrase matcher), got " + host::py_repr_text(*provider)));
  }

  // With only the model name variable set, to "m", the config map holds just "model_name": "m" and
  // the provider is filled in with the expected name, so the normaliser's exact check passes.
  const host::Value payload = host::Value::map(
      {{"provider", provider.value_or(builder::PROVIDERS.vesk_guardrail_phrase_matcher)}, {"config", options}});
  return _normalize_guardrail_payload(payload);
}

}  // namespace

std::optional<MemoryInputGuardrailConfig> resolve_memory_input_guardrail_config(
    const builder::MemoryConfigInput& config) {
  const host::Value section = builder::extract_memory_input_guardrail_config(config);
  // A configured section is the whole answer: the environment neither adds to it nor turns it off.
  if (has_section(section)) return _normalize_guardrail_payload(section);
  return _resolve_memory_input_guardrail_config_from_env();
}

bool _has_explicit_memory_input_guardrail_config(const builder::MemoryConfigInput& config) {
  if (has_section(builder::extract_memory_input_guardrail_config(config))) return true;
  // Keep this list in step with the variables the environment path reads: with one left out, a
  // failed set-up configured only through it would disable the guardrail instead of reaching the
  // caller.
  for (std::string_view name : {builder::MEMORY_INPUT_GUARDRAIL_PROVIDER_ENV,
                                builder::MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES_ENV,
                                builder::MEMORY_INPUT_GUARDRAIL_MODEL_NAME_ENV}) {
    if (builder::get_optional_env(name)) return true;
  }
  return false;
}

std::vector<std::string> _build_effective_phrases(const std::vector<std::string>& additional_phrases) {
  std::vector<std::string> all(builder::DEFAULT_MEMORY_INPUT_GUARDRAIL_PHRASES.begin(),
                               builder::DEFAULT_MEMORY_INPUT_GUARDRAIL_PHRASES.end());
  // The additions are unique only among themselves, so the joined list is normalised again to drop
  // those that repeat a built-in. Built-ins go first and keep their places: A, B with additions B,
  // C gives A, B, C.
  all.insert(all.end(), additional_phrases.begin(), additional_phrases.end());
  return builder::normalize_guardrail_phrase_list(all);
}

}  // namespace vesk_memory::guardrails
