// OpenAILLM: the engine's "openai" language model, over the OpenAI-compatible chat invoker of
// vesk_inference.
//
//   auto config = mem0::openai_config_class()->create(kwargs);   // model, api_key, openai_base_url, ...
//   mem0::OpenAILLM llm(config);
//   std::string text = llm.generate_response(messages, {.response_format = json_object});
//
// Settings: "model" (default "gpt-4o-mini"), "api_key" (default the OPENAI_API_KEY variable,
// read when the model is built), "openai_base_url" (default OPENAI_BASE_URL, else the public
// API), "temperature", "max_tokens" and "top_p" sent with every request.
// Each call is one chat request; the invoker runs on the engine's provider loop
// (utils/provider_loop.hpp). Raises the invoker's errors unchanged (the HTTP layer's for a
// failed request), host::ValueError "tools are not supported by the openai provider" when tools
// are given, host::ValueError for a message without a text role or content.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mem0/llms/base.hpp"

namespace vesk_inference {
class OpenAILMInvoker;
}

namespace mem0 {

class OpenAIConfig : public BaseLlmConfig {
 public:
  std::string type_name() const override { return "OpenAIConfig"; }
  static std::shared_ptr<OpenAIConfig> from_kwargs(const host::Value::Map& kwargs);

  std::optional<std::string> openai_base_url;
};

std::shared_ptr<LlmConfigClass> openai_config_class();

class OpenAILLM : public LLMBase {
 public:
  inline static const std::string DEFAULT_MODEL = "gpt-4o-mini";

  explicit OpenAILLM(std::shared_ptr<BaseLlmConfig> config);
  ~OpenAILLM() override;

  std::string type_name() const override { return "OpenAILLM"; }
  std::string generate_response(host::Json messages, GenerateOptions options = {}) override;

 private:
  const std::shared_ptr<vesk_inference::OpenAILMInvoker> _invoker;
};

}  // namespace mem0
