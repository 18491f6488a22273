// The memory-input guardrail as the memory manager uses it: the guardrail, its build from a
// configuration, and the two write gates awaited before every add and update.
//
//   std::shared_ptr<MemoryInputGuardrail> guardrail = build_memory_input_guardrail(config);
//   AllowMemoryAddArgs gate{.guardrail = guardrail, .user_id = "u", .agent_id = "a", .messages = msgs};
//   if (!co_await allow_memory_add(std::move(gate))) co_return {};   // refused: write nothing
//
// On by default: with nothing configured, adds and updates holding one of the built-in banned
// phrases are refused. See guardrail_build.hpp for the settings and how a set-up fails.
#pragma once

#include "vesk_memory/guardrails/guardrail.hpp"
#include "vesk_memory/guardrails/guardrail_build.hpp"
#include "vesk_memory/guardrails/write_gates.hpp"
