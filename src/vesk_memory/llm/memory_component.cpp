/*
 * Turns loosely typed keyword arguments into one language-model call and wraps the answer as a
 * MemoryLLMResponse. _run sorts the keywords into MemoryRequestArgs, execute has build_request
 * filter them into a MemoryLLMRequest, and run_memory flattens its messages into two prompt texts.
 * invoke_memory_lm then checks the parameters that _invoke_lm declares before it awaits the call.
 * The components keep no state here between calls: all of it travels in the request.
 */
#include "vesk_memory/llm/memory_component.hpp"

#include <algorithm>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_memory/llm/lm_output.hpp"

namespace vesk_memory::llm {

namespace {

constexpr const char* RESPONSE_FORMAT_KEY = "response_format";
constexpr const char* SYSTEM_ROLE = "system";
constexpr const char* DEFAULT_ROLE = "user";

// Drops items that are not objects and keeps the order of the rest; anything but an array gives an
// empty array.
host::Json mapping_items(const host::Json& items) {
  host::Json kept = host::Json::array();
  if (!items.is_array()) return kept;
  for (const host::Json& item : items) {
    if (item.is_object()) kept.push_back(item);
  }
  return kept;
}

// Strings are taken as they are, since other JSON values go through host::py_str.
std::string text_form(const host::Json& value) {
  return value.is_string() ? value.get<std::string>() : host::py_str(value);
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

}  // namespace

BaseMemoryLMComponent::BaseMemoryLMComponent(Options options) : LMComponent(std::move(options)) {}

const std::vector<std::string>& BaseMemoryLMComponent::_required_invoke_lm_kwargs() {
  // These names must match the keys invoke_memory_lm puts in its map; their order is the one the
  // error message shows.
  static const std::vector<std::string> names = {"event_emitter", "messages_text", "system_instruction"};
  return names;
}

MemoryLLMRequest BaseMemoryLMComponent::build_request(const MemoryRequestArgs& args) const {
  MemoryLLMRequest request;
  request.messages = mapping_items(args.messages);
  // A response format that is not an object is dropped, which leaves the request as if none had
  // been given.
  if (args.response_format && args.response_format->is_object()) request.response_format = *args.response_format;
  // Absent tools stay unset, while tools that are given but are not an array become an empty list.
  if (args.tools) request.tools = mapping_items(*args.tools);
  request.tool_choice = args.tool_choice;
  if (args.runtime_kwargs.is_map()) request.runtime_kwargs = args.runtime_kwargs.as_map();
  return request;
}

host::Task<host::Value> BaseMemoryLMComponent::execute(MemoryRequestArgs args) {
  co_return co_await run_memory(build_request(args));
}

std::optional<vesk_core::ParameterList> BaseMemoryLMComponent::_resolve_inherited_invoke_lm_signature() const {
  return _invoke_lm_parameters();
}

void BaseMemoryLMComponent::_validate_inherited_invoke_lm_contract(
    const std::optional<vesk_core::ParameterList>& signature) {
  // An unknown signature passes unchecked, and one that takes any keyword needs no look at single
  // names.
  if (!signature || vesk_core::accepts_any_keyword(*signature)) return;
  const std::vector<std::string>& required = _required_invoke_lm_kwargs();
  const bool all = std::all_of(required.begin(), required.end(), [&](const std::string& name) {
    return vesk_core::find_parameter(*signature, name) != nullptr;
  });
  if (all) return;
  throw host::TypeError(
      "Memory LM components require inherited `LMComponent._invoke_lm` to accept keyword arguments: " +
      join(required, ", ") + ".");
}

bool BaseMemoryLMComponent::_supports_optional_invoke_lm_kwarg(const std::optional<vesk_core::ParameterList>& signature,
                                                               const std::string& kwarg_name) {
  // Unlike the contract check, an unknown signature counts as no support here, so the optional
  // argument is left out rather than risked.
  if (!signature) return false;
  if (vesk_core::accepts_any_keyword(*signature)) return true;
  const vesk_core::ParameterDescriptor* parameter = vesk_core::find_parameter(*signature, kwarg_name);
  // The argument is passed by name, so a parameter of any other kind does not count.
  return parameter && (parameter->kind == vesk_core::ParameterKind::positional_or_keyword ||
                       parameter->kind == vesk_core::ParameterKind::keyword_only);
}

host::Task<host::Value> BaseMemoryLMComponent::invoke_memory_lm(InvokeMemoryLmArgs args) {
  // This points into args.request, so the request must not be moved from before the emitter is
  // copied into the map below.
  const host::Value* emitter = args.request.runtime_kwargs.find("event_emitter");
  const std::optional<vesk_core::ParameterList> signature = _resolve_inherited_invoke_lm_signature();
  _validate_inherited_invoke_lm_contract(signature);
  host::Value::Map kwargs;
  // The key is set even without an emitter, with a null value, because it is one of the required
  // arguments.
  kwargs.insert_or_assign("event_emitter", emitter ? *emitter : host::Value());
  kwargs.insert_or_assign("system_instruction", std::move(args.system_instruction));
  kwargs.insert_or_assign("messages_text", std::move(args.messages_text));
  if (args.request.response_format && _supports_optional_invoke_lm_kwarg(signature, RESPONSE_FORMAT_KEY)) {
    kwargs.insert_or_assign(RESPONSE_FORMAT_KEY, host::Value::from_json(*args.request.response_format));
  }
  vesk_inference::LMOutput output = co_await _invoke_lm(host::Value(std::move(kwargs)));
  co_return host::Value(std::make_shared<MemoryLLMResponse>(lm_output_value(std::move(output))));
}

host::Task<host::Value> BaseMemoryLMComponent::_run(host::Value kwargs) {
  MemoryRequestArgs args;
  host::Value::Map further;
  if (kwargs.is_map()) {
    for (auto& [name, value] : kwargs.as_map()) {
      if (name == "messages") {
        args.messages = value.to_json();
      } else if (name == "response_format") {
        // An explicit null counts as not given, here and for the tools.
        if (!value.is_null()) args.response_format = value.to_json();
      } else if (name == "tools") {
        if (!value.is_null()) args.tools = value.to_json();
      } else if (name == "tool_choice") {
        args.tool_choice = value.as_string();
      } else {
        // Every other name ends up in the runtime arguments; "event_emitter" takes this way to
        // invoke_memory_lm.
        further.insert_or_assign(name, value);
      }
    }
  }
  args.runtime_kwargs = host::Value(std::move(further));
  co_return co_await execute(std::move(args));
}

host::Task<host::Value> MemoryLMComponent::run_memory(MemoryLLMRequest request) {
  // The messages must be formatted before the next statement moves the request away.
  auto [system_instruction, messages_text] = _format_memory_messages_for_prompt(request.messages);
  co_return co_await invoke_memory_lm({.request = std::move(request),
                                       .system_instruction = std::move(system_instruction),
                                       .messages_text = std::move(messages_text)});
}

std::string _stringify_memory_message_content(const host::Json& content) {
  if (content.is_array()) {
    std::vector<std::string> parts;
    for (const host::Json& item : content) {
      // Null items vanish, but empty strings keep their line: ["a", null, "", "b"] gives "a", an
      // empty line and "b".
      if (!item.is_null()) parts.push_back(text_form(item));
    }
    return join(parts, "\n");
  }
  if (content.is_null()) return "";
  return text_form(content);
}

// Returns the system text first, then the conversation. For example, {"role": "System", "content":
// "Be brief"} followed by {"content": "Hi"} gives "Be brief" and "user: Hi".
std::pair<std::string, std::string> _format_memory_messages_for_prompt(const host::Json& messages) {
  std::vector<std::string> system_parts;
  std::vector<std::string> message_parts;
  for (const host::Json& message : messages) {
    // build_request has already filtered out such items, so this concerns callers that pass their
    // own list.
    if (!message.is_object()) throw host::AttributeError("'" + std::string(host::py_type_name(message)) + "' object has no attribute 'get'");
    const host::Json role_value = message.value("role", host::Json());
    // A missing, null or empty role becomes "user"; lowering the case lets "System" match the
    // system role below.
    const std::string role = host::lower(host::truthy(role_value) ? text_form(role_value) : DEFAULT_ROLE);
    const std::string content = _stringify_memory_message_content(message.value("content", host::Json()));
    if (role == SYSTEM_ROLE) {
      // Empty system texts are skipped so that they leave no stray blank lines; other roles keep
      // their "role: " entry even without content.
      if (!content.empty()) system_parts.push_back(content);
      continue;
    }
    message_parts.push_back(role + ": " + content);
  }
  return {join(system_parts, "\n\n"), join(message_parts, "\n\n")};
}

}  // namespace vesk_memory::llm
