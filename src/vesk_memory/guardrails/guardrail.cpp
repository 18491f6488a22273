/*
 * Reduces the input of a memory write to one normalised text and puts that text to the engine.
 * Messages become role-prefixed lines and an update becomes a single prefixed line. Both builders
 * return the empty text when nothing is left to check, and the text check answers that as safe
 * before it looks at the engine.
 */
#include "vesk_memory/guardrails/guardrail.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "host/errors.hpp"
#include "host/text.hpp"

namespace vesk_memory::guardrails {

namespace {

// Lower-cased, every whitespace run one blank, ends trimmed.
std::string _normalize_guardrail_input_text(std::string_view content) {
  std::string normalized;
  // Splitting on whitespace runs gives no empty words, so "  Foo\t\n Bar " becomes "foo bar" and a
  // blank text becomes empty, which is what both builders test to drop it.
  for (const std::string& word : host::py_split(host::lower(content))) {
    if (!normalized.empty()) normalized += ' ';
    normalized += word;
  }
  return normalized;
}

// Inner whitespace of a role is left alone: only the content is normalised.
std::string role_text(vesk_inference::MessageRole role) {
  return host::lower(host::py_strip(vesk_inference::to_string(role)));
}

}  // namespace

MemoryInputGuardrail::MemoryInputGuardrail(Options options)
    : _engine(std::move(options.engine)),
      _effective_phrases(std::move(options.effective_phrases)),
      _model_name(std::move(options.model_name)) {}

host::Task<MemoryInputGuardrailDecision> MemoryInputGuardrail::check_messages(
    std::optional<std::vector<vesk_inference::Message>> messages) const {
  co_return co_await check_text(build_guardrail_input_text(messages));
}

host::Task<MemoryInputGuardrailDecision> MemoryInputGuardrail::check_text(std::string content) const {
  if (content.empty()) co_return MemoryInputGuardrailDecision{.is_safe = true, .reason = std::nullopt};
  // The local copy shares ownership, so the engine stays alive while this coroutine is suspended
  // in the check.
  std::shared_ptr<vesk_guardrail::GuardrailEngine> engine = _engine;
  if (!engine) throw host::RuntimeError("memory input guardrail has no engine");
  vesk_guardrail::GuardrailCheckResult result = co_await engine->check_input(std::move(content));
  co_return MemoryInputGuardrailDecision{.is_safe = result.is_safe.value_or(false),
                                         .reason = std::move(result.reason)};
}

std::string build_guardrail_input_text(const std::optional<std::vector<vesk_inference::Message>>& messages) {
  std::string text;
  if (!messages) return text;
  for (const vesk_inference::Message& message : *messages) {
    const std::string role = role_text(message.role);
    for (const vesk_inference::MessageContent& part : message.contents) {
      // Attachments and other non-text parts carry nothing to check.
      const std::string* part_text = std::get_if<std::string>(&part);
      if (part_text == nullptr) continue;
      const std::string normalized = _normalize_guardrail_input_text(*part_text);
      if (normalized.empty()) continue;
      // The separator goes in front of every line but the first, so the text never ends in a line
      // break: with role text "user", the parts "Hi" and " You " give "user: hi\nuser: you".
      if (!text.empty()) text += '\n';
      text += role;
      text += ": ";
      text += normalized;
    }
  }
  return text;
}

std::string build_guardrail_update_text(const std::optional<std::string>& new_content) {
  if (!new_content) return {};
  const std::string normalized = _normalize_guardrail_input_text(*new_content);
  if (normalized.empty()) return {};
  return "update: " + normalized;
}

}  // namespace vesk_memory::guardrails
