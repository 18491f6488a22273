// The engine's inference bridge: its language-model adapter reading an OpenAI-compatible
// model's answer into the text the engine gets (JSON contracts, fenced blocks, JSON in prose),
// and its embedder reading an embedding answer. The fuzzer's bytes are an answer script
// (support/answer_script.hpp) whose operation line picks the call.
//
//   text | facts | memory | schema | embed
//
// facts and memory ask for a JSON object under the engine's "facts" and "memory" contracts.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "support/answer_script.hpp"
#include "support/guard.hpp"
#include "support/scripted_target.hpp"
#include "vesk_inference/openai_em_invoker.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_embedding.hpp"

namespace {

using host::Json;
using vesk_memory::clients::Mem0VeskInferenceEmbedder;
using vesk_memory::clients::Mem0VeskInferenceLLM;
using vesk_memory::clients::VeskInferenceEmbedderConfig;
using vesk_memory::clients::VeskInferenceLlmConfig;

constexpr const char* BASE_URL = "http://127.0.0.1:8080/v1";

Mem0VeskInferenceLLM& llm() {
  static Mem0VeskInferenceLLM adapter(std::make_shared<VeskInferenceLlmConfig>(VeskInferenceLlmConfig::Options{
      .lm_invoker = host::Value(std::make_shared<vesk_inference::OpenAILMInvoker>(
          vesk_inference::OpenAILMInvoker::Options{.model_name = "gpt-test", .base_url = BASE_URL}))}));
  return adapter;
}

Mem0VeskInferenceEmbedder& embedder() {
  static Mem0VeskInferenceEmbedder adapter(std::make_shared<VeskInferenceEmbedderConfig>(VeskInferenceEmbedderConfig::Options{
      .em_invoker = host::Value(std::make_shared<vesk_inference::OpenAIEMInvoker>(
          vesk_inference::OpenAIEMInvoker::Options{.model_name = "embed-test", .base_url = BASE_URL}))}));
  return adapter;
}

Json messages(const char* system_prompt) {
  return Json::array({{{"role", "system"}, {"content", system_prompt}},
                      {{"role", "user"}, {"content", "I like green tea and I live in Oslo."}}});
}

const Json& json_object() {
  static const Json format = {{"type", "json_object"}};
  return format;
}

const std::map<std::string, std::function<void()>, std::less<>>& operations() {
  static const std::map<std::string, std::function<void()>, std::less<>> table = {
      {"text", [] { llm().generate_response(messages("Answer briefly.")); }},
      {"facts",
       [] { llm().generate_response(messages("Return the facts as JSON with a \"facts\" key."), {.response_format = json_object()}); }},
      {"memory",
       [] {
         llm().generate_response(messages("Return the changes as JSON with a \"memory\" key and an \"event\" per item."),
                                 {.response_format = json_object()});
       }},
      {"schema",
       [] {
         llm().generate_response(messages("Answer as JSON."),
                                 {.response_format = Json{{"type", "json_schema"},
                                                          {"json_schema", {{"name", "answer"}, {"schema", {{"type", "object"}}}}}}});
       }},
      {"embed", [] { embedder().embed("likes tea"); }},
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk_fuzz::initialise_target();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vesk_fuzz::run_scripted_operation(data, size, operations(),
                                           [](const auto& operation) { operation(); });
}
