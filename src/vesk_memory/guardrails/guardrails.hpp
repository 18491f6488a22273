// vesk_memory::guardrails: MemoryInputGuardrail, allow_memory_add, allow_memory_update and
// build_memory_input_guardrail, the check that refuses memory writes holding banned phrases.
//
//   #include "vesk_memory/guardrails/guardrails.hpp"
//   auto guardrail = vesk_memory::guardrails::build_memory_input_guardrail(config);
//   bool go_on = co_await allow_memory_add({.guardrail = guardrail, .user_id = "u", .agent_id = "a"});
#pragma once

#include "vesk_memory/guardrails/guardrail.hpp"
#include "vesk_memory/guardrails/guardrail_build.hpp"
#include "vesk_memory/guardrails/write_gates.hpp"
