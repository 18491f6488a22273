// BaseMemoryLMComponent: the memory language-model component contract, the recommended kind of
// component to register as the memory engine's language model.
//
//   class MyMemoryComponent : public vesk_memory::llm::BaseMemoryLMComponent { ... };
//   builder.llm.register_component(std::make_shared<MyMemoryComponent>());
//
// A core-library component (it runs through run()), so it travels inside a configuration
// payload as a live object. Abstract: a subclass supplies the run step.
#pragma once

#include "vesk_core/component.hpp"

namespace vesk_memory::llm {

class BaseMemoryLMComponent : public vesk_core::Component {};

}  // namespace vesk_memory::llm
