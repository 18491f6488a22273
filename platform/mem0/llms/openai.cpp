/*
 * Answers chat messages with text through one invoker that each OpenAILLM builds from its
 * configuration and keeps for life. generate_response() checks and converts the messages, then
 * blocks its thread until the provider loop has the answer. The class leaves
 * generate_response_on_loop() at its default, so generate_text() runs it on a worker thread.
 */
#include "mem0/llms/openai.hpp"

#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "mem0/utils/kwargs.hpp"
#include "mem0/utils/provider_loop.hpp"
#include "mem0/utils/settings.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"

namespace mem0 {
namespace {

class OpenAIConfigClass final : public LlmConfigClass {
 public:
  std::string type_name() const override { return "OpenAIConfig"; }
  std::shared_ptr<BaseLlmConfig> create(const host::Value::Map& kwargs) const override {
    return OpenAIConfig::from_kwargs(kwargs);
  }
};

// The model setting is a loosely typed value: anything but a non-empty text, such as null or "",
// selects DEFAULT_MODEL.
std::string model_of(const BaseLlmConfig& config) {
  if (config.model.is_string() && !config.model.as_string().empty()) return config.model.as_string();
  return OpenAILLM::DEFAULT_MODEL;
}

std::shared_ptr<vesk_inference::OpenAILMInvoker> make_invoker(const BaseLlmConfig& config) {
  // A plain BaseLlmConfig is accepted as well; the cast then gives null and the base URL is looked
  // up as if it were not configured.
  const auto* openai = dynamic_cast<const OpenAIConfig*>(&config);
  return std::make_shared<vesk_inference::OpenAILMInvoker>(vesk_inference::OpenAILMInvoker::Options{
      .model_name = model_of(config),
      .api_key = detail::setting_or_env(config.api_key, "OPENAI_API_KEY"),
      .base_url = detail::setting_or_env(openai ? openai->openai_base_url : std::nullopt, "OPENAI_BASE_URL"),
      .default_hyperparameters = host::Json{{"temperature", config.temperature},
                                            {"max_tokens", config.max_tokens},
                                            {"top_p", config.top_p}},
  });
}

// Keeps the order of the messages and gives each one a single text content. One bad entry throws,
// so no partial list is returned; an empty array gives an empty list.
std::vector<vesk_inference::Message> to_invoker_messages(const host::Json& messages) {
  if (!messages.is_array()) throw host::ValueError("messages must be a list of message mappings");
  std::vector<vesk_inference::Message> converted;
  converted.reserve(messages.size());
  for (const host::Json& message : messages) {
    const auto role = message.find("role");
    const auto content = message.find("content");
    if (!message.is_object() || role == message.end() || !role->is_string() ||
        content == message.end() || !content->is_string()) {
      throw host::ValueError("each message needs a text 'role' and a text 'content'");
    }
    vesk_inference::Message converted_message;
    converted_message.role = vesk_inference::parse_message_role(role->get<std::string>());
    converted_message.contents.emplace_back(content->get<std::string>());
    converted.push_back(std::move(converted_message));
  }
  return converted;
}

}  // namespace

std::shared_ptr<OpenAIConfig> OpenAIConfig::from_kwargs(const host::Value::Map& kwargs) {
  auto config = std::make_shared<OpenAIConfig>();
  KwargsReader reader("OpenAIConfig", kwargs);
  config->read_standard_fields(reader);
  config->openai_base_url = reader.text("openai_base_url");
  reader.finish();
  return config;
}

std::shared_ptr<LlmConfigClass> openai_config_class() {
  // Built on the first call and shared by later ones; C++ makes this initialization thread-safe.
  static const auto cls = std::make_shared<OpenAIConfigClass>();
  return cls;
}

// LLMBase replaces a null configuration with a default one, so reading config() here, after the
// base is built, never dereferences null.
OpenAILLM::OpenAILLM(std::shared_ptr<BaseLlmConfig> config)
    : LLMBase(std::move(config)), _invoker(make_invoker(*this->config())) {}

OpenAILLM::~OpenAILLM() = default;

std::string OpenAILLM::generate_response(host::Json messages, GenerateOptions options) {
  // A JSON null counts as no tools, the same as an absent option.
  if (options.tools && !options.tools->is_null()) {
    throw host::ValueError("tools are not supported by the openai provider");
  }
  vesk_inference::LMInvokeOptions invoke_options{.response_format = options.response_format};
  // The messages are converted before invoke() is entered, so a malformed one throws without a
  // request being made.
  auto call = _invoker->invoke(to_invoker_messages(messages), std::move(invoke_options));
  return detail::run_on_provider_loop(std::move(call)).text;
}

}  // namespace mem0
