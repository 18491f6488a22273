#include "vesk_inference/component.hpp"

#include <string_view>
#include <utility>

#include "host/errors.hpp"
#include "host/pyjson.hpp"

namespace vesk_inference {

namespace {

// One pass over the template: a placeholder's value is inserted as it is and never scanned
// again, so a value holding "{messages_text}" reaches the model unchanged.
std::string fill(const std::string& text, const host::Value& kwargs) {
  if (!kwargs.is_map()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('{', at);
    if (open == std::string::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string::npos) break;
    const std::string_view name(text.data() + open + 1, close - open - 1);
    const host::Value* value = name.find('{') == std::string_view::npos ? kwargs.find(name) : nullptr;
    if (value == nullptr) {
      // Not a placeholder of ours: keep the brace and look again from the next character.
      out.append(text, at, open + 1 - at);
      at = open + 1;
      continue;
    }
    out.append(text, at, open - at);
    out += value->is_string() ? value->as_string() : host::py_str(*value);
    at = close + 1;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

LMComponent::LMComponent(Options options) : _options(std::move(options)) {}

host::Value LMComponent::lm_invoker() const { return host::Value(_options.lm_invoker); }

host::Task<LMOutput> LMComponent::_invoke_lm(host::Value kwargs) {
  if (!_options.lm_invoker) throw host::ValueError("lm_invoker is required");
  const std::string system = fill(_options.system_template.value_or(default_system_template()), kwargs);
  const std::string user = fill(_options.user_template.value_or(default_user_template()), kwargs);
  std::vector<Message> messages;
  if (!system.empty()) messages.push_back(Message::system(system));
  messages.push_back(Message::user(user));
  LMInvokeOptions options;
  if (const host::Value* format = kwargs.is_map() ? kwargs.find("response_format") : nullptr) {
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
  if (output.structured_output) co_return host::Value::from_json(*output.structured_output);
  co_return host::Value(std::move(output.text));
}

}  // namespace vesk_inference
