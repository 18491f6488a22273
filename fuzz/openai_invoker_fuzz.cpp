// The OpenAI-compatible invokers reading /chat/completions and /embeddings answers: the
// fuzzer's bytes are an answer script (support/answer_script.hpp) whose operation line picks
// the call.
//
//   chat | chat_json | chat_schema | embed_one | embed_many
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

namespace {

using host::Json;

constexpr const char* BASE_URL = "http://127.0.0.1:8080/v1";

vesk_inference::OpenAILMInvoker& lm() {
  static vesk_inference::OpenAILMInvoker invoker({.model_name = "gpt-test", .api_key = "k", .base_url = BASE_URL});
  return invoker;
}

// Kept apart from lm() so that a run with only chat scripts never builds it.
vesk_inference::OpenAIEMInvoker& em() {
  static vesk_inference::OpenAIEMInvoker invoker({.model_name = "embed-test", .api_key = "k", .base_url = BASE_URL});
  return invoker;
}

using Operation = std::function<host::Task<void>()>;

// The operations take no argument because each fetches its invoker through lm() or em() when it
// runs. embed_many sends three texts while the script decides what comes back, so the number of
// vectors in the answer need not match.
const std::map<std::string, Operation, std::less<>>& operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      {"chat", []() -> host::Task<void> { co_await lm().invoke("Say hi"); }},
      {"chat_json",
       []() -> host::Task<void> {
         co_await lm().invoke("Facts?", {.response_format = Json{{"type", "json_object"}}});
       }},
      {"chat_schema",
       []() -> host::Task<void> {
         // The schema asks for an object and names no properties. It shapes the request only; the
         // answer is still whatever the script holds.
         co_await lm().invoke("Facts?", {.response_format = Json{{"type", "json_schema"},
                                                                   {"json_schema", {{"name", "facts"}, {"schema", {{"type", "object"}}}}}}});
       }},
      {"embed_one", []() -> host::Task<void> { co_await em().invoke(std::string("likes tea")); }},
      {"embed_many",
       []() -> host::Task<void> { co_await em().invoke(std::vector<std::string>{"likes tea", "plays chess", "lives in Oslo"}); }},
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
                                           [](const auto& operation) { vesk_fuzz::run_on_loop(operation()); });
}
