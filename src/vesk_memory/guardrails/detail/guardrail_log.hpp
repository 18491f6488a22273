// The guardrail module's logger and the one line a refused write leaves. Do not include
// directly: used by the write gates and the build (exposed for the line-format tests).
//
//   _log_guardrail_event({.level = "warning", .event_kind = "blocked", .user_id = "u",
//                         .agent_id = "a", .request_kind = "add", .message_count = 2,
//                         .reason_or_error = "matched banned phrase 1"});
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "vesk_core/logging.hpp"

namespace vesk_memory::guardrails::detail {

inline constexpr const char* MEMORY_INPUT_GUARDRAIL_LOGGER = "vesk_memory.guardrails.memory_input_guardrail";

// The logger named MEMORY_INPUT_GUARDRAIL_LOGGER.
vesk_core::Logger& guardrail_logger();

struct GuardrailEvent {
  // "error" writes at error level; any other text at warning level.
  std::string level;
  // "blocked" or "error".
  std::string event_kind;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  // "add" or "update".
  std::string request_kind;
  std::optional<std::size_t> content_length;
  // Set for an add (0 included): chooses the format that carries it.
  std::optional<std::size_t> message_count;
  // The guardrail's reason, or the class name of the error.
  std::optional<std::string> reason_or_error;
};

// Writes "Memory input guardrail <event_kind> for user_id=.. agent_id=.. request_kind=..
// [message_count=.. ]content_length=.. reason=..", absent values as None. Nothing of the
// checked content is written.
void _log_guardrail_event(const GuardrailEvent& event);

}  // namespace vesk_memory::guardrails::detail
