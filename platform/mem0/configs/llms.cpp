/*
 * Builds the language-model settings from keyword arguments, directly or through a shared class
 * object that forwards to the same function. A field left out keeps the default its member was
 * declared with, because most fields are assigned only when the reader returns a value.
 */
#include "mem0/configs/llms.hpp"

#include "mem0/utils/kwargs.hpp"

namespace mem0 {
namespace {

class BaseLlmConfigClass final : public LlmConfigClass {
 public:
  std::string type_name() const override { return "BaseLlmConfig"; }
  std::shared_ptr<BaseLlmConfig> create(const host::Value::Map& kwargs) const override {
    return BaseLlmConfig::from_kwargs(kwargs);
  }
};

}  // namespace

std::shared_ptr<BaseLlmConfig> BaseLlmConfig::from_kwargs(const host::Value::Map& kwargs) {
  auto config = std::make_shared<BaseLlmConfig>();
  KwargsReader reader("BaseLlmConfig", kwargs);
  config->read_standard_fields(reader);
  reader.finish();
  return config;
}

void BaseLlmConfig::read_standard_fields(KwargsReader& reader) {
  if (auto value = reader.take("model")) model = *value;
  if (auto value = reader.number("temperature")) temperature = *value;
  api_key = reader.text("api_key");
  if (auto value = reader.integer("max_tokens")) max_tokens = *value;
  if (auto value = reader.number("top_p")) top_p = *value;
  if (auto value = reader.integer("top_k")) top_k = *value;
  if (auto value = reader.boolean("enable_vision")) enable_vision = *value;
  // Absent and null differ here: left out, the field stays "auto"; given as null, it is cleared to
  // nothing.
  if (auto value = reader.take("vision_details")) {
    vision_details = value->is_null() ? std::nullopt : std::optional<std::string>(value->as_string());
  }
  if (auto value = reader.take("http_client_proxies")) http_client_proxies = *value;
}

// Every call returns the same object, created once on first use.
std::shared_ptr<LlmConfigClass> base_llm_config_class() {
  static const auto cls = std::make_shared<BaseLlmConfigClass>();
  return cls;
}

}  // namespace mem0
