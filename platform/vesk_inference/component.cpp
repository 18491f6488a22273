/*
 * Fills a system and a user template from the call's keyword arguments, sends the result to the
 * configured language model, and returns its answer as a host value. _run drives the sequence
 * through _invoke_lm, which builds the messages and the response format.
 */
#include "vesk_inference/component.hpp"

#include <string_view>
#include <utility>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "vesk_inference/template_fill.hpp"

namespace vesk_inference {

namespace {

std::string fill(const std::string& text, const host::Value& kwargs) {
  if (!kwargs.is_map()) return text;
  return fill_template(text, [&](std::string_view name) -> std::optional<std::string> {
    const host::Value* value = kwargs.find(name);
    if (value == nullptr) return std::nullopt;
    // Strings go in unchanged; other values go in as their py_str text.
    return value->is_string() ? value->as_string() : host::py_str(*value);
  });
}

}  // namespace

LMComponent::LMComponent(Options options) : _options(std::move(options)) {}

host::Value LMComponent::lm_invoker() const { return host::Value(_options.lm_invoker); }

host::Task<LMOutput> LMComponent::_invoke_lm(host::Value kwargs) {
  if (!_options.lm_invoker) throw host::ValueError("lm_invoker is required");
  const std::string system = fill(_options.system_template.value_or(default_system_template()), kwargs);
  const std::string user = fill(_options.user_template.value_or(default_user_template()), kwargs);
  std::vector<Message> messages;
  // A system template that fills to nothing sends no system message, while the user message is
  // sent even when empty.
  if (!system.empty()) messages.push_back(Message::system(system));
  messages.push_back(Message::user(user));
  LMInvokeOptions options;
  if (const host::Value* format = kwargs.is_map() ? kwargs.find("response_format") : nullptr) {
    // A null response_format counts as not given, which lets the invoker's own response schema
    // apply.
    if (!format->is_null()) options.response_format = format->to_json();
  }
  co_return co_await _options.lm_invoker->invoke(std::move(messages), std::move(options));
}

std::optional<vesk_core::ParameterList> LMComponent::_invoke_lm_parameters() const {
  using vesk_core::ParameterKind;
  return vesk_core::ParameterList{{"event_emitter", ParameterKind::keyword_only},
                                  {"response_format", ParameterKind::keyword_only},
                                  {"kwargs", ParameterKind::var_keyword}};
}

host::Task<host::Value> LMComponent::_run(host::Value kwargs) {
  LMOutput output = co_await _invoke_lm(std::move(kwargs));
  // Tests whether a parsed answer is present, not its content: a parsed JSON null is returned as
  // null instead of falling back to the text.
  if (output.structured_output) co_return host::Value::from_json(*output.structured_output);
  co_return host::Value(std::move(output.text));
}

}  // namespace vesk_inference
