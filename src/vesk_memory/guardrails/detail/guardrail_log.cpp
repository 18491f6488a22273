/*
 * Turns one guardrail event into one log line: the event's level text picks the severity, the
 * presence of a message count picks the format, and the line goes to a logger that is looked up
 * once and then reused by every caller.
 */
#include "vesk_memory/guardrails/detail/guardrail_log.hpp"

namespace vesk_memory::guardrails::detail {

vesk_core::Logger& guardrail_logger() {
  static const std::shared_ptr<vesk_core::Logger> logger =
      vesk_core::LoggerManager().get_logger(MEMORY_INPUT_GUARDRAIL_LOGGER);
  return *logger;
}

void _log_guardrail_event(const GuardrailEvent& event) {
  const vesk_core::LogLevel level =
      event.level == "error" ? vesk_core::LogLevel::error : vesk_core::LogLevel::warning;
  // Tests presence, not value: an optional holding 0 is true, so an add with no messages still
  // prints message_count=0.
  if (!event.message_count) {
    guardrail_logger().log(
        level, "Memory input guardrail %s for user_id=%s agent_id=%s request_kind=%s content_length=%s reason=%s",
        event.event_kind, event.user_id, event.agent_id, event.request_kind, event.content_length,
        event.reason_or_error);
    return;
  }
  guardrail_logger().log(level,
                         "Memory input guardrail %s for user_id=%s agent_id=%s request_kind=%s "
                         "message_count=%s content_length=%s reason=%s",
                         event.event_kind, event.user_id, event.agent_id, event.request_kind,
                         event.message_count, event.content_length, event.reason_or_error);
}

}  // namespace vesk_memory::guardrails::detail
