// BaseLlmConfig: the engine's standard language-model settings, and LlmConfigClass, the
// configuration class a language-model provider names next to its class path.
//
//   auto config = mem0::BaseLlmConfig::from_kwargs(host::Value::map({{"model", "m"}}).as_map());
//   auto same = mem0::base_llm_config_class()->create(kwargs);
//
// Provider configurations derive from BaseLlmConfig and add their own fields; an adapter's
// configuration may carry live objects (invokers), which is why configurations are live
// objects (host::Object) and travel inside configuration payloads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/value.hpp"

namespace mem0 {

class KwargsReader;

// The language model's settings where a configuration leaves them out: the one place every
// configuration, and the builder, takes them from.
struct LlmDefaults {
  static constexpr double TEMPERATURE = 0.1;
  static constexpr std::int64_t MAX_TOKENS = 2000;
  static constexpr double TOP_P = 0.1;
  static constexpr std::int64_t TOP_K = 1;
  static constexpr bool ENABLE_VISION = false;
  static constexpr const char* VISION_DETAILS = "auto";
};

class BaseLlmConfig : public host::Object {
 public:
  BaseLlmConfig() = default;
  std::string type_name() const override { return "BaseLlmConfig"; }

  // A configuration from keyword arguments. Throws host::TypeError for an unknown name or a
  // value of the wrong kind.
  static std::shared_ptr<BaseLlmConfig> from_kwargs(const host::Value::Map& kwargs);

  // The model: a text, a mapping, or null for the provider's default.
  host::Value model;
  double temperature = LlmDefaults::TEMPERATURE;
  std::optional<std::string> api_key;
  std::int64_t max_tokens = LlmDefaults::MAX_TOKENS;
  double top_p = LlmDefaults::TOP_P;
  std::int64_t top_k = LlmDefaults::TOP_K;
  bool enable_vision = LlmDefaults::ENABLE_VISION;
  std::optional<std::string> vision_details = LlmDefaults::VISION_DETAILS;
  host::Value http_client_proxies;

 protected:
  // Takes the standard fields from `reader`; derived configurations take theirs too and then
  // call reader.finish().
  void read_standard_fields(KwargsReader& reader);
};

// A configuration class: builds its configuration from keyword arguments.
class LlmConfigClass : public host::Object {
 public:
  // Throws host::TypeError for unknown names or values of the wrong kind.
  virtual std::shared_ptr<BaseLlmConfig> create(const host::Value::Map& kwargs) const = 0;
};

// The class of BaseLlmConfig itself.
std::shared_ptr<LlmConfigClass> base_llm_config_class();

}  // namespace mem0
