// Mem0VeskInferenceLLM: the memory engine's language model over the maker's inference library.
// The engine calls generate_response() synchronously, from any thread; the adapter runs either
// an LM invoker or a host-registered LM component on the shared background loop and hands back
// the answer's text, as JSON text wherever a JSON answer is found. On the invoker road the
// engine awaits the call from its own loop instead (generate_response_on_loop), holding no
// thread while the model answers; same call, same reading of the answer, same errors.
//
//   auto config = std::make_shared<VeskInferenceLlmConfig>(VeskInferenceLlmConfig::Options{
//       .lm_invoker = host::Value(invoker), .mem0_json_contract = host::Value("facts")});
//   Mem0VeskInferenceLLM llm(config);
//   std::string text = llm.generate_response(messages, {.response_format = json_object});
//
// Invoker road: the engine's messages become the library's messages and the invoker is called
// with them and the configured invoke_kwargs only ("hyperparameters", "response_format");
// tools, tool choice and further options are not sent. Component road: the component gets the
// engine's messages, response format, tools, tool choice and further options, inside the
// response-schema scope. The answer then goes through _extract_text_from_lm_output.
//
// Errors: host::ValueError "Only one of `lm_invoker` or `lm_component` may be provided",
// "`lm_invoker` or `lm_component` parameter is required" and validate_lm_component's at
// construction; at call time "lm_invoker is required when lm_component is not configured",
// "lm_invoker must expose a callable 'invoke' method" (not an inference-library invoker),
// host::TypeError "invoke() got an unexpected keyword argument '<name>'" for an invoke_kwargs
// entry the invoker does not take; everything else of the model or component unchanged.
// NOTE: no lock and no state changed by a call: safe from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/configs/llms.hpp"
#include "mem0/llms/base.hpp"
#include "vesk_inference/message.hpp"

namespace vesk_memory::clients {

// The engine's language-model provider name and the adapter's class path.
inline constexpr const char* VESK_INFERENCE_LLM_PROVIDER = "vesk_inference";
inline constexpr const char* VESK_INFERENCE_LLM_CLASS_PATH =
    "vesk_memory.clients.mem0.sdk.mem0_sdk_vesk_inference.Mem0VeskInferenceLLM";
// The model label when neither the configuration nor the invoker names one.
inline constexpr const char* VESK_INFERENCE_DEFAULT_MODEL_NAME = "vesk_inference";

// The language-model provider names the engine's language-model section may name.
const std::vector<std::string>& vesk_inference_supported_llm_providers();

class VeskInferenceLlmConfig : public mem0::BaseLlmConfig {
 public:
  struct Options {
    host::Value lm_invoker;    // an inference-library invoker (live object) or null
    host::Value lm_component;  // an LM component (live object) or null
    host::Value model;         // text or mapping; empty counts as absent
    double temperature = mem0::LlmDefaults::TEMPERATURE;
    std::optional<std::string> api_key;
    std::int64_t max_tokens = mem0::LlmDefaults::MAX_TOKENS;
    double top_p = mem0::LlmDefaults::TOP_P;
    std::int64_t top_k = mem0::LlmDefaults::TOP_K;
    bool enable_vision = mem0::LlmDefaults::ENABLE_VISION;
    std::optional<std::string> vision_details = mem0::LlmDefaults::VISION_DETAILS;
    host::Value http_client_proxies;
    std::optional<host::Json> invoke_kwargs;
    host::Value mem0_json_contract;  // "facts"/"memory" in any case and spacing; else none
  };

  // model: the given one when not empty, else the invoker's model name when not empty, else
  // VESK_INFERENCE_DEFAULT_MODEL_NAME. Nothing is validated here.
  explicit VeskInferenceLlmConfig(Options options);
  std::string type_name() const override { return "VeskInferenceLlmConfig"; }
  // Throws host::TypeError for an unknown name or a value of the wrong kind.
  static std::shared_ptr<VeskInferenceLlmConfig> from_kwargs(const host::Value::Map& kwargs);

  host::Value lm_invoker;
  host::Value lm_component;
  host::Json invoke_kwargs = host::Json::object();
  std::optional<std::string> mem0_json_contract;
};

// The configuration class registered next to the class path.
std::shared_ptr<mem0::LlmConfigClass> vesk_inference_llm_config_class();

class Mem0VeskInferenceLLM : public mem0::LLMBase {
 public:
  // Any BaseLlmConfig serves; one that is not a VeskInferenceLlmConfig has neither target and
  // fails validation. Validates (see _validate_config()).
  explicit Mem0VeskInferenceLLM(std::shared_ptr<mem0::BaseLlmConfig> config);
  std::string type_name() const override { return "Mem0VeskInferenceLLM"; }

  std::string generate_response(host::Json messages, mem0::GenerateOptions options = {}) override;
  // The invoker road's call; nothing on the component road (a component may rely on the
  // response-schema scope of its thread) or without a usable invoker (generate_response raises).
  std::optional<host::Task<std::string>> generate_response_on_loop(host::Json messages,
                                                                   mem0::GenerateOptions options) override;
  void _validate_config() override;

  const host::Value& lm_invoker() const noexcept { return _lm_invoker; }
  const host::Value& lm_component() const noexcept { return _lm_component; }
  const host::Json& invoke_kwargs() const noexcept { return _invoke_kwargs; }
  const std::optional<std::string>& mem0_json_contract() const noexcept { return _mem0_json_contract; }

 private:
  host::Value _lm_invoker;
  host::Value _lm_component;
  host::Json _invoke_kwargs = host::Json::object();
  std::optional<std::string> _mem0_json_contract;
};

// Registers the adapter's class under VESK_INFERENCE_LLM_CLASS_PATH in the engine's class
// registry (idempotent). Pointing the provider at it is the compatibility layer's job.
void register_vesk_inference_llm_class();

// ---- Message conversion ---------------------------------------------------------------------

using StringifiedContent = std::variant<std::string, host::Json>;  // text, or a list as given

// One library message per mapping item, in order; other items are skipped. Role: the item's
// "role" (missing or false-like: "user") as lower-case text; "system" and "assistant" give
// those roles, anything else a user message. Metadata: the item's "metadata" when a mapping.
std::vector<vesk_inference::Message> _to_vesk_messages(const host::Json& messages);
vesk_inference::Message _build_vesk_message(const std::string& role, const host::Json& content,
                                            const std::optional<host::Json>& metadata);
// A list as it is; text as it is; a mapping as ASCII JSON text; null as ""; else its text.
StringifiedContent _stringify_message_content(const host::Json& content);

}  // namespace vesk_memory::clients
