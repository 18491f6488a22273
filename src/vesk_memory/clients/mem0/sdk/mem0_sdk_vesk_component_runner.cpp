#include "vesk_memory/clients/mem0/sdk/mem0_sdk_vesk_component_runner.hpp"

#include <memory>

#include "host/errors.hpp"
#include "vesk_core/component.hpp"
#include "vesk_memory/llm/memory_component.hpp"

namespace vesk_memory::clients {

void validate_lm_component(const host::Value& lm_component) {
  if (lm_component.is_null()) throw host::ValueError("lm_component must be provided");
  // run() is what every caller uses; only core-library components have it.
  if (!lm_component.as_object<vesk_core::Component>()) {
    throw host::ValueError("lm_component must expose a callable 'run' method");
  }
  if (lm_component.as_object<llm::BaseMemoryLMComponent>()) return;
  // The inference library ships no component base type of its own, so no test is made for one.
  if (lm_component.as_object<ComponentContract>()) return;
  throw host::ValueError(
      "lm_component must be an LMComponent instance or expose a compatible component contract");
}

}  // namespace vesk_memory::clients
