/*
 * Answers the engine's text requests through a configured invoker or component of the inference
 * library. The configuration is built from options or from a map of named values, checked when the
 * model is constructed, and its targets are then copied into the model. A request goes to the
 * component if there is one, under the response-schema scope, and otherwise to the invoker, after
 * its JSON messages are converted. Both routes end in the same text extraction. Invoker requests
 * can also run as a task that suspends instead of blocking. Registration ties the model to its
 * class path in the engine's registry.
 */
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference.hpp"

#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "mem0/utils/factory.hpp"
#include "mem0/utils/kwargs.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_component_runner.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_output.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_runtime.hpp"

namespace vesk_memory::clients {

namespace {

constexpr const char* SYSTEM_ROLE = "system";
constexpr const char* USER_ROLE = "user";
constexpr const char* ASSISTANT_ROLE = "assistant";

// Lets the engine build this configuration through its general interface; it holds no state, so
// one instance serves every caller.
class VeskInferenceLlmConfigClass final : public mem0::LlmConfigClass {
 public:
  std::string type_name() const override { return "VeskInferenceLlmConfig"; }
  std::shared_ptr<mem0::BaseLlmConfig> create(const host::Value::Map& kwargs) const override {
    return VeskInferenceLlmConfig::from_kwargs(kwargs);
  }
};

// The first usable name wins: the given model, the invoker's own model name, then the default. A
// component isn't asked, so a configuration with only a component and no model gets the default
// label.
host::Value model_label(const host::Value& model, const host::Value& lm_invoker) {
  if (host::truthy(model)) return model;
  if (const auto invoker = lm_invoker.as_object<vesk_inference::BaseLMInvoker>()) {
    if (!invoker->model_name().empty()) return host::Value(invoker->model_name());
  }
  return host::Value(VESK_INFERENCE_DEFAULT_MODEL_NAME);
}

// invoke_kwargs as the invoker's per-call options.
vesk_inference::LMInvokeOptions invoke_options(const host::Json& invoke_kwargs) {
  // Only hyperparameters and response_format are accepted. A bare temperature=0 throws TypeError,
  // while the same value inside hyperparameters passes. This runs at each request, so a wrong name
  // shows up at the first call and not when the configuration is made.
  vesk_inference::LMInvokeOptions options;
  for (const auto& [name, value] : invoke_kwargs.items()) {
    if (name == "hyperparameters") {
      options.hyperparameters = value;
    } else if (name == "response_format") {
      options.response_format = value;
    } else if (name == "input") {
      // The converted messages already fill this argument of invoke().
      throw host::in_own_words(host::TypeError("invoke() got multiple values for argument 'input'"));
    } else {
      throw host::in_own_words(host::TypeError("invoke() got an unexpected keyword argument '" + name + "'"));
    }
  }
  return options;
}

}  // namespace

const std::vector<std::string>& vesk_inference_supported_llm_providers() {
  // Built once; the returned reference stays valid until the program ends.
  static const std::vector<std::string> providers = {
      "anthropic", "aws_bedrock", "azure_openai", "azure_openai_structured", "deepseek", "gemini", "groq",
      "langchain", "litellm",     "lmstudio",     "minimax",                 "ollama",   "openai", "openai_structured",
      "sarvam",    "together",    "vesk_inference", "vllm",                  "xai"};
  return providers;
}

VeskInferenceLlmConfig::VeskInferenceLlmConfig(Options options) {
  // Must come before lm_invoker is moved out below, as the label may be read from it.
  model = model_label(options.model, options.lm_invoker);
  temperature = options.temperature;
  api_key = std::move(options.api_key);
  max_tokens = options.max_tokens;
  top_p = options.top_p;
  top_k = options.top_k;
  enable_vision = options.enable_vision;
  vision_details = std::move(options.vision_details);
  http_client_proxies = std::move(options.http_client_proxies);
  lm_invoker = std::move(options.lm_invoker);
  lm_component = std::move(options.lm_component);
  // Anything but a JSON object is ignored here and leaves the member's default; from_kwargs is
  // stricter and refuses a value that isn't a mapping.
  if (options.invoke_kwargs && options.invoke_kwargs->is_object()) invoke_kwargs = std::move(*options.invoke_kwargs);
  // Normalised once here, so each later extraction gets the key in that form.
  mem0_json_contract = _normalize_mem0_json_contract_key(options.mem0_json_contract);
}

std::shared_ptr<VeskInferenceLlmConfig> VeskInferenceLlmConfig::from_kwargs(const host::Value::Map& kwargs) {
  mem0::KwargsReader reader("VeskInferenceLlmConfig", kwargs);
  Options options;
  // A name that isn't given leaves the default of Options in place, here and for the options
  // below.
  if (auto value = reader.take("lm_invoker")) options.lm_invoker = *value;
  if (auto value = reader.take("lm_component")) options.lm_component = *value;
  if (auto value = reader.take("model")) options.model = *value;
  if (auto value = reader.number("temperature")) options.temperature = *value;
  options.api_key = reader.text("api_key");
  if (auto value = reader.integer("max_tokens")) options.max_tokens = *value;
  if (auto value = reader.number("top_p")) options.top_p = *value;
  if (auto value = reader.integer("top_k")) options.top_k = *value;
  if (auto value = reader.boolean("enable_vision")) options.enable_vision = *value;
  if (auto value = reader.take("vision_details")) options.vision_details = reader.text("vision_details");
  if (auto value = reader.take("http_client_proxies")) options.http_client_proxies = *value;
  // An explicit null counts as not given; any other value that isn't a map throws TypeError.
  if (auto value = reader.take("invoke_kwargs"); value && !value->is_null()) {
    if (!value->is_map()) throw host::in_own_words(host::TypeError("VeskInferenceLlmConfig: invoke_kwargs must be a mapping"));
    options.invoke_kwargs = value->to_json();
  }
  if (auto value = reader.take("mem0_json_contract")) options.mem0_json_contract = *value;
  // Comes after every known name has been read, so a new option must be read above this line.
  reader.finish();
  return std::make_shared<VeskInferenceLlmConfig>(std::move(options));
}

std::shared_ptr<mem0::LlmConfigClass> vesk_inference_llm_config_class() {
  static const auto cls = std::make_shared<VeskInferenceLlmConfigClass>();
  return cls;
}

Mem0VeskInferenceLLM::Mem0VeskInferenceLLM(std::shared_ptr<mem0::BaseLlmConfig> config) : LLMBase(std::move(config)) {
  // Checked before anything is copied, so a model without exactly one target is never constructed.
  _validate_config();
  // The parameter `config` hides the accessor and has already been moved from, hence
  // this->config().
  if (const auto own = std::dynamic_pointer_cast<VeskInferenceLlmConfig>(this->config())) {
    _lm_invoker = own->lm_invoker;
    _lm_component = own->lm_component;
    _invoke_kwargs = own->invoke_kwargs;
    _mem0_json_contract = own->mem0_json_contract;
  }
}

void Mem0VeskInferenceLLM::_validate_config() {
  const auto own = std::dynamic_pointer_cast<VeskInferenceLlmConfig>(config());
  // A configuration of another type counts as having neither target, so it fails with the
  // "parameter is required" error.
  validate_registered_lm_config(own ? own->lm_invoker : host::Value(), own ? own->lm_component : host::Value());
}

// The component is tried first. On the invoker route only the configured invoke_kwargs go with the
// call; the engine's response_format is used there for the extraction alone.
std::string Mem0VeskInferenceLLM::generate_response(host::Json messages, mem0::GenerateOptions options) {
  host::Value output;
  if (!_lm_component.is_null()) {
    // Lives only for this branch: the schemas are given back before the text is extracted, and
    // also when the call throws.
    Mem0ResponseSchemaScope scope(_lm_component);
    output = invoke_lm_component({.lm_component = _lm_component,
                                  .messages = messages,
                                  .response_format = options.response_format,
                                  .tools = options.tools,
                                  .tool_choice = options.tool_choice,
                                  .runtime_kwargs = options.kwargs});
  } else {
    if (_lm_invoker.is_null()) throw host::in_own_words(host::ValueError("lm_invoker is required when lm_component is not configured"));
    // Validation accepts an invoker by presence alone, so its type is first tested here.
    const auto invoker = _lm_invoker.as_object<vesk_inference::BaseLMInvoker>();
    if (!invoker) throw host::in_own_words(host::ValueError("lm_invoker must expose a callable 'invoke' method"));
    vesk_inference::LMInvokeOptions invoke = invoke_options(_invoke_kwargs);
    // lm_output_value turns the library's result into a host value, so the extraction gets the
    // same type from either route.
    output = lm_output_value(run_awaitable_sync(invoker->invoke(_to_vesk_messages(messages), std::move(invoke))));
  }
  return _extract_text_from_lm_output(output, messages, options.response_format, _mem0_json_contract);
}

namespace {

// Parameters by value: the task outlives the call that made it.
host::Task<std::string> answer_on_loop(std::shared_ptr<vesk_inference::BaseLMInvoker> invoker,
                                       std::vector<vesk_inference::Message> prompt, vesk_inference::LMInvokeOptions invoke,
                                       host::Json messages, std::optional<host::Json> response_format,
                                       std::optional<std::string> contract) {
  // Suspends this task instead of blocking its thread while the invoker works on the background
  // loop. The task's own frame keeps the invoker, messages and contract alive until the text is
  // extracted.
  const host::Value output =
      lm_output_value(co_await await_on_background_loop(invoker->invoke(std::move(prompt), std::move(invoke))));
  co_return _extract_text_from_lm_output(output, messages, response_format, contract);
}

}  // namespace

std::optional<host::Task<std::string>> Mem0VeskInferenceLLM::generate_response_on_loop(host::Json messages,
                                                                                     mem0::GenerateOptions options) {
  // Empty means that no task can be offered and generate_response must be used, which also raises
  // the error for an unusable invoker. A component stays on that route: its schema scope holds
  // mutexes bound to one thread, while a suspended task may resume on another.
  if (!_lm_component.is_null() || _lm_invoker.is_null()) return std::nullopt;
  auto invoker = _lm_invoker.as_object<vesk_inference::BaseLMInvoker>();
  if (!invoker) return std::nullopt;
  // Done before the task exists, so a wrong option name throws straight to the caller.
  vesk_inference::LMInvokeOptions invoke = invoke_options(_invoke_kwargs);
  // Converted in a statement of its own, because `messages` is moved into the task below and the
  // order in which arguments are evaluated isn't fixed.
  std::vector<vesk_inference::Message> prompt = _to_vesk_messages(messages);
  return answer_on_loop(std::move(invoker), std::move(prompt), std::move(invoke), std::move(messages),
                        std::move(options.response_format), _mem0_json_contract);
}

void register_vesk_inference_llm_class() {
  // The class path can be resolved to this model only after this call. Errors from the model's
  // configuration check pass out through the maker.
  mem0::register_class(VESK_INFERENCE_LLM_CLASS_PATH, mem0::LlmClass([](std::shared_ptr<mem0::BaseLlmConfig> config) {
                         return std::make_shared<Mem0VeskInferenceLLM>(std::move(config));
                       }));
}

// ---- Message conversion ---------------------------------------------------------------------

StringifiedContent _stringify_message_content(const host::Json& content) {
  // An array stays a list of parts; everything else becomes one text. Strings are taken before the
  // JSON dump, which would put quotes round them, and null becomes an empty text.
  if (content.is_array()) return content;
  if (content.is_string()) return content.get<std::string>();
  if (content.is_object()) return host::json_dumps(content);
  if (content.is_null()) return std::string();
  return host::py_str(content);
}

vesk_inference::Message _build_vesk_message(const std::string& role, const host::Json& content,
                                            const std::optional<host::Json>& metadata) {
  const StringifiedContent normalized = _stringify_message_content(content);
  vesk_inference::Message message;
  // Roles are compared in lower case, so a caller must lower them first, as _to_vesk_messages
  // does. A role outside these, such as "tool", becomes USER.
  if (role == SYSTEM_ROLE) {
    message.role = vesk_inference::MessageRole::SYSTEM;
  } else if (role == ASSISTANT_ROLE) {
    message.role = vesk_inference::MessageRole::ASSISTANT;
  } else {
    message.role = vesk_inference::MessageRole::USER;
  }
  // A text makes one content entry, even when empty. An array makes one entry per part, so an
  // empty array leaves the message without contents.
  if (const auto* text = std::get_if<std::string>(&normalized)) {
    message.contents.emplace_back(*text);
  } else {
    for (const host::Json& part : std::get<host::Json>(normalized)) {
      // A string part is unwrapped to plain text; any other part is handed over whole as JSON.
      if (part.is_string()) {
        message.contents.emplace_back(part.get<std::string>());
      } else {
        message.contents.emplace_back(part);
      }
    }
  }
  if (metadata) message.metadata = *metadata;
  return message;
}

// Input that isn't an array gives no messages, and items that aren't objects are skipped, so the
// result can be shorter than the input. A list of an "Assistant" message "hi" and the number 5
// gives one ASSISTANT message.
std::vector<vesk_inference::Message> _to_vesk_messages(const host::Json& messages) {
  std::vector<vesk_inference::Message> converted;
  if (!messages.is_array()) return converted;
  for (const host::Json& item : messages) {
    if (!item.is_object()) continue;
    // A missing, null or empty role counts as "user"; a truthy one that isn't a string is turned
    // into text before it is lowered.
    const host::Json role_value = item.value("role", host::Json());
    const std::string role = host::lower(
        host::truthy(role_value) ? (role_value.is_string() ? role_value.get<std::string>() : host::py_str(role_value))
                                 : std::string(USER_ROLE));
    std::optional<host::Json> metadata;
    // Metadata that isn't an object is dropped and the message is kept.
    if (auto found = item.find("metadata"); found != item.end() && found->is_object()) metadata = *found;
    // Missing content is read as null, so the message carries one empty text.
    converted.push_back(_build_vesk_message(role, item.value("content", host::Json()), metadata));
  }
  return converted;
}

}  // namespace vesk_memory::clients
