/*
 * Runs one prompt through a language model and returns JSON. process fills the template, awaits a
 * single invoke, and prefers the structure the invoker already parsed. Otherwise first_json_value
 * searches the answer's text, first inside a code fence and then as a whole. Nothing is retried: a
 * failure at any step reaches the caller as an exception.
 */
#include "vesk_inference/lm_request_processor.hpp"

#include "host/errors.hpp"
#include "host/json_search.hpp"
#include "host/pyjson.hpp"
#include "vesk_inference/template_fill.hpp"

namespace vesk_inference {

namespace {

// The body of the first ``` fence (its language tag line skipped), or nothing.
std::optional<std::string> fenced_body(const std::string& text) {
  // For a fence at 0 tagged "json", the newline is at 7 and the body starts at 8; with the closing
  // fence at 16 the length is 16 - 7 - 1 = 8. A missing closing fence takes the rest of the text,
  // while an opening line without a newline counts as no fence.
  const std::size_t open = text.find("```");
  if (open == std::string::npos) return std::nullopt;
  const std::size_t line_end = text.find('\n', open + 3);
  if (line_end == std::string::npos) return std::nullopt;
  const std::size_t close = text.find("```", line_end + 1);
  return text.substr(line_end + 1, close == std::string::npos ? std::string::npos : close - line_end - 1);
}

std::optional<host::Json> scan_for_json(const std::string& text) {
  try {
    return host::json_loads(text);  // the whole text is one value: the common case
  } catch (const host::ValueError&) {
  }
  return host::json_find_value(text);  // prose braces before the answer are skipped
}

}  // namespace

LMRequestProcessor::LMRequestProcessor(std::string prompt_template,
                                       std::shared_ptr<BaseLMInvoker> lm_invoker)
    : _prompt_template(std::move(prompt_template)), _lm_invoker(std::move(lm_invoker)) {}

std::string LMRequestProcessor::fill(const std::string& prompt_template, const host::Json& variables) {
  // Returning nothing marks a name as unknown, which leaves its braces in the prompt; a key
  // holding an empty string is still replaced.
  return fill_template(prompt_template, [&](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->is_string() ? found->get<std::string>() : host::py_str(*found);
  });
}

host::Json LMRequestProcessor::first_json_value(const std::string& text) {
  // A fence without JSON, such as a shell snippet, is no failure: the whole text is searched next.
  if (auto body = fenced_body(text)) {
    if (auto value = scan_for_json(*body)) return *value;
  }
  if (auto value = scan_for_json(text)) return *value;
  throw host::ValueError("The language model answer holds no JSON value");
}

host::Task<host::Json> LMRequestProcessor::process(host::Json prompt_variables) {
  // Checked before fill, which looks names up by key, so a wrong type fails before the model is
  // called.
  if (!prompt_variables.is_object()) {
    throw host::TypeError("prompt_variables must be a mapping, not " +
                          std::string(host::py_type_name(prompt_variables)));
  }
  const std::string prompt = fill(_prompt_template, prompt_variables);
  LMOutput output = co_await _lm_invoker->invoke(prompt);
  if (output.structured_output) co_return *output.structured_output;
  co_return first_json_value(output.text);
}

}  // namespace vesk_inference
