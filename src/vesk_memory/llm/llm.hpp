// vesk_memory::llm: BaseMemoryLMComponent, MemoryLMComponent, MemoryLLMRequest and
// MemoryLLMResponse, the language-model component a host hands to the memory engine.
//
//   #include "vesk_memory/llm/llm.hpp"
//   auto component = std::make_shared<vesk_memory::llm::MemoryLMComponent>();
#pragma once

#include "vesk_memory/llm/memory_component.hpp"
