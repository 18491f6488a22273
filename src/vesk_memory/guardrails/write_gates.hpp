// The write gates the memory manager awaits before every add and update: whether this write
// may go ahead. They fail closed: a banned phrase and a failing check both refuse the write.
//
//   AllowMemoryAddArgs gate{.guardrail = guardrail, .user_id = "u", .agent_id = "a", .messages = msgs};
//   if (!co_await allow_memory_add(std::move(gate))) co_return {};   // refused: write nothing
//
// A write passes without a guardrail, when there is nothing to check, and on a safe decision;
// passing writes log nothing. Each refusal writes one line on the logger
// "vesk_memory.guardrails.memory_input_guardrail" (no checked content in it):
//   warning "Memory input guardrail blocked for user_id=%s agent_id=%s request_kind=%s
//            [message_count=%s ]content_length=%s reason=%s" with the guardrail's reason;
//   error   the same with "error" for "blocked" and the error's class name as the reason.
// An add line carries the count of all messages (text-less ones included) and content_length
// None; an update line carries the length of "update: <content>" in code points.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "vesk_inference/message.hpp"

namespace vesk_memory::guardrails {

class MemoryInputGuardrail;

struct AllowMemoryAddArgs {
  std::shared_ptr<const MemoryInputGuardrail> guardrail;
  std::string user_id;
  std::string agent_id;
  std::optional<std::vector<vesk_inference::Message>> messages;
};

struct AllowMemoryUpdateArgs {
  std::shared_ptr<const MemoryInputGuardrail> guardrail;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> new_content;
};

// Whether the add may go on. Never raises for a failing check: a refusal or any error of the
// check answers false with its line. A cancellation while the check waits propagates, with no
// line.
host::Task<bool> allow_memory_add(AllowMemoryAddArgs args);

// Whether the update may go on; content that is absent or blank passes unchecked. Fails closed
// like allow_memory_add().
host::Task<bool> allow_memory_update(AllowMemoryUpdateArgs args);

}  // namespace vesk_memory::guardrails
