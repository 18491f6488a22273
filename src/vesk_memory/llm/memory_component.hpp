// The memory language-model component contract: the request a memory provider bridge hands a
// component, the response it gets back, the abstract BaseMemoryLMComponent, and the ready-made
// MemoryLMComponent, which a host registers as the memory engine's language model.
//
//   auto component = std::make_shared<vesk_memory::llm::MemoryLMComponent>(
//       vesk_inference::LMComponent::Options{.lm_invoker = invoker});
//   builder.llm.register_component(component);
//
// The engine adapter calls build_request() and then run_memory(); other callers use execute()
// (run() goes through it). A component is a live object, so it travels inside a configuration
// payload. BaseMemoryLMComponent prompts with the two variables "system_instruction" and
// "messages_text" through the templates "{system_instruction}" and "{messages_text}".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "vesk_core/component.hpp"
#include "vesk_inference/component.hpp"

namespace vesk_memory::llm {

// One normalised memory request.
struct MemoryLLMRequest {
  host::Json messages = host::Json::array();  // list of message mappings
  std::optional<host::Json> response_format;  // a mapping
  std::optional<host::Json> tools;            // list of tool mappings
  std::string tool_choice = "auto";
  host::Value::Map runtime_kwargs;            // extra runtime arguments (may hold live objects)

  bool operator==(const MemoryLLMRequest&) const = default;
};

// One memory LM answer: the native output of the language model (or a structured payload the
// component already normalised) and provider-neutral metadata. A live object, so it can be a
// native output itself; the engine adapter reads only `output`.
class MemoryLLMResponse : public host::Object {
 public:
  explicit MemoryLLMResponse(host::Value output, host::Json metadata = host::Json::object())
      : output(std::move(output)), metadata(std::move(metadata)) {}
  std::string type_name() const override { return "MemoryLLMResponse"; }

  host::Value output;
  host::Json metadata;

  friend bool operator==(const MemoryLLMResponse& a, const MemoryLLMResponse& b) {
    return a.output == b.output && a.metadata == b.metadata;
  }
};

// The keyword arguments of build_request() and execute().
struct MemoryRequestArgs {
  host::Json messages = host::Json::array();
  std::optional<host::Json> response_format;
  std::optional<host::Json> tools;
  std::string tool_choice = "auto";
  // build_request(): the runtime arguments; execute(): every further keyword argument.
  host::Value runtime_kwargs;
};

struct InvokeMemoryLmArgs {
  MemoryLLMRequest request;
  std::string system_instruction;
  std::string messages_text;
};

class BaseMemoryLMComponent : public vesk_inference::LMComponent {
 public:
  explicit BaseMemoryLMComponent(Options options = {});

  std::vector<std::string> prompt_vars() const override { return {"messages_text", "system_instruction"}; }
  std::string default_system_template() const override { return "{system_instruction}"; }
  std::string default_user_template() const override { return "{messages_text}"; }
  // The keywords the inherited _invoke_lm must accept, sorted.
  static const std::vector<std::string>& _required_invoke_lm_kwargs();

  // A new request of copies: mapping messages only; a mapping response format or none; mapping
  // tools only (none stays none); the runtime arguments copied (a fresh empty map for none).
  MemoryLLMRequest build_request(const MemoryRequestArgs& args) const;
  // build_request(), then run_memory(); yields what run_memory yields.
  host::Task<host::Value> execute(MemoryRequestArgs args);
  // Answers one request, normally with a MemoryLLMResponse.
  virtual host::Task<host::Value> run_memory(MemoryLLMRequest request) = 0;
  // Runs the inherited _invoke_lm with "event_emitter" (from the request's runtime arguments,
  // null when absent), the two prompt texts and, when the request has one and _invoke_lm takes
  // it, "response_format"; yields a MemoryLLMResponse holding its answer and empty metadata.
  // Raises host::TypeError "Memory LM components require inherited `LMComponent._invoke_lm` to
  // accept keyword arguments: event_emitter, messages_text, system_instruction." when the
  // declared parameters of _invoke_lm miss one of those names (nothing is called then).
  host::Task<host::Value> invoke_memory_lm(InvokeMemoryLmArgs args);

  std::optional<vesk_core::ParameterList> _resolve_inherited_invoke_lm_signature() const;
  static void _validate_inherited_invoke_lm_contract(const std::optional<vesk_core::ParameterList>& signature);
  static bool _supports_optional_invoke_lm_kwarg(const std::optional<vesk_core::ParameterList>& signature,
                                                 const std::string& kwarg_name);

 protected:
  // run(): execute() with "messages", "response_format", "tools", "tool_choice" taken from the
  // keyword arguments and the others passed on as runtime arguments.
  host::Task<host::Value> _run(host::Value kwargs) override;
};

// The ready-made memory component: system messages become the system instruction, the other
// messages lines of "<role>: <content>" separated by blank lines.
class MemoryLMComponent : public BaseMemoryLMComponent {
 public:
  using BaseMemoryLMComponent::BaseMemoryLMComponent;
  std::string type_name() const override { return "MemoryLMComponent"; }
  host::Task<host::Value> run_memory(MemoryLLMRequest request) override;
};

// (system instruction, current-message text) of the engine's messages.
std::pair<std::string, std::string> _format_memory_messages_for_prompt(const host::Json& messages);
// A list: its non-null items' texts, one per line; null: empty; anything else: its text.
std::string _stringify_memory_message_content(const host::Json& content);

}  // namespace vesk_memory::llm
