// MemoryInputGuardrail: turns the input of one memory write into one lower-case text and asks
// its engine whether that text may be stored. It neither catches nor logs; the write gates
// (write_gates.hpp) do both.
//
//   MemoryInputGuardrail guardrail({.engine = engine, .effective_phrases = phrases,
//                                   .model_name = "en_core_web_sm"});
//   MemoryInputGuardrailDecision d = co_await guardrail.check_messages(messages);
//   if (!d.is_safe) refuse(d.reason);
//
// The checked text of an add holds one line "<role>: <part>" per non-blank text part of every
// message, in order, joined by "\n"; the text of an update is "update: <content>". Each part
// and the update content are lower-cased with every whitespace run (tabs, line breaks,
// no-break spaces...) made one blank and the ends trimmed. Non-text parts are ignored.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "vesk_guardrail/guardrail_engine.hpp"
#include "vesk_inference/message.hpp"

namespace vesk_memory::guardrails {

// The answer for one add or update.
struct MemoryInputGuardrailDecision {
  bool is_safe = false;
  // The engine's reason, passed on unchanged; never filled by the guardrail itself.
  std::optional<std::string> reason;

  bool operator==(const MemoryInputGuardrailDecision&) const = default;
};

class MemoryInputGuardrail {
 public:
  struct Options {
    std::shared_ptr<vesk_guardrail::GuardrailEngine> engine;
    // The banned phrases the engine was built with, kept for inspection.
    std::vector<std::string> effective_phrases;
    // The language model the engine uses, kept for inspection.
    std::string model_name;
  };

  // Stores the options unchanged.
  explicit MemoryInputGuardrail(Options options);

  const std::vector<std::string>& effective_phrases() const noexcept { return _effective_phrases; }
  const std::string& model_name() const noexcept { return _model_name; }

  // check_text(build_guardrail_input_text(messages)).
  host::Task<MemoryInputGuardrailDecision> check_messages(
      std::optional<std::vector<vesk_inference::Message>> messages) const;

  // The decision on `content`, a text prepared by one of the builders below (not normalised
  // again). The empty text is safe without asking the engine; otherwise the engine is asked
  // once and an answer without `is_safe` is unsafe. Raises what the engine raises, unchanged,
  // and host::RuntimeError "memory input guardrail has no engine" without one.
  // NOTE: the guardrail must outlive the returned task.
  host::Task<MemoryInputGuardrailDecision> check_text(std::string content) const;

 private:
  std::shared_ptr<vesk_guardrail::GuardrailEngine> _engine;
  std::vector<std::string> _effective_phrases;
  std::string _model_name;
};

// The checked text of an add (see the file comment); empty when no message has a non-blank
// text part. Never raises.
std::string build_guardrail_input_text(const std::optional<std::vector<vesk_inference::Message>>& messages);

// "update: " followed by the normalised `new_content`, or the empty text when the content is
// absent or blank. Never raises.
std::string build_guardrail_update_text(const std::optional<std::string>& new_content);

}  // namespace vesk_memory::guardrails
