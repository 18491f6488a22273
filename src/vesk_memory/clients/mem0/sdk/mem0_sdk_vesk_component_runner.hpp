// Whether an object may serve as the memory engine's language-model component.
//
//   validate_lm_component(host::Value(component));   // throws ValueError when it may not
//
// A component is a live object that runs through run() (a vesk_core::Component) and is one of:
// a memory LM component (llm::BaseMemoryLMComponent), or an object that follows the core
// library's component contract (ComponentContract).
#pragma once

#include <string>

#include "host/value.hpp"

namespace vesk_memory::clients {

// Capability of a component that follows the core library's component contract: it names its
// main entry. Only its presence is tested here; get_main() is never called.
class ComponentContract {
 public:
  virtual ~ComponentContract() = default;
  virtual std::string get_main() const = 0;
};

// Returns when `lm_component` is usable; changes nothing and never runs it.
// Throws ValueError, testing in this order:
//   "lm_component must be provided": null;
//   "lm_component must expose a callable 'run' method": not a live vesk_core::Component;
//   "lm_component must be an LMComponent instance or expose a compatible component contract":
//       neither a BaseMemoryLMComponent nor a ComponentContract.
void validate_lm_component(const host::Value& lm_component);

}  // namespace vesk_memory::clients
