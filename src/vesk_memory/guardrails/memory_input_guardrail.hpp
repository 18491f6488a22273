// The memory-input guardrail as the memory manager uses it: the build from a configuration and
// the two write gates awaited before every add and update.
//
//   std::shared_ptr<MemoryInputGuardrail> guardrail = build_memory_input_guardrail(config);
//   AllowMemoryAddArgs gate{.guardrail = guardrail, .user_id = "u", .agent_id = "a", .messages = msgs};
//   if (!co_await allow_memory_add(std::move(gate))) co_return {};   // refused: write nothing
//
// NOTE: the phrase-matching guardrail itself is not part of this build yet. Until it is, a
// configuration that does not ask for a guardrail gets none, and one that asks for it (the
// "memory_input_guardrail" option, or any of the MEMORY_INPUT_GUARDRAIL_* variables naming a
// provider other than "off" or "disabled") fails the build with NotImplementedError.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/builder/memory_manager/config.hpp"

namespace vesk_memory::guardrails {

// The built guardrail. Callers only hold it and hand it to the gates.
class MemoryInputGuardrail;

// The guardrail for `config`, or null when none applies (switched off, or not asked for).
// Synchronous and possibly slow: run it off the event loop.
// Raises NotImplementedError "memory input guardrail requested by configuration, but guardrail
// support is not available in this build" when a guardrail is asked for.
std::shared_ptr<MemoryInputGuardrail> build_memory_input_guardrail(
    const builder::MemoryConfigInput& config);

struct AllowMemoryAddArgs {
  std::shared_ptr<MemoryInputGuardrail> guardrail;
  std::string user_id;
  std::string agent_id;
  std::optional<std::vector<vesk_inference::Message>> messages;
};

struct AllowMemoryUpdateArgs {
  std::shared_ptr<MemoryInputGuardrail> guardrail;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> new_content;
};

// Whether the add may go on: true at once without a guardrail. Never raises for a failing
// check: a refusal or a check error answers false (fail closed).
host::Task<bool> allow_memory_add(AllowMemoryAddArgs args);

// Whether the update may go on: true at once without a guardrail. Fails closed like
// allow_memory_add().
host::Task<bool> allow_memory_update(AllowMemoryUpdateArgs args);

}  // namespace vesk_memory::guardrails
