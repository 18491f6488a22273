// Running a host-registered language-model component for the memory engine: whether an object
// may serve as one, that an adapter configuration names exactly one runtime target, one
// component call from the engine's synchronous code, and the response-schema scope around it.
//
//   validate_lm_component(host::Value(component));   // throws ValueError when it may not
//   {
//     Mem0ResponseSchemaScope scope(component);      // the engine's schema on its bare invokers
//     host::Value out = invoke_lm_component({.lm_component = component, .messages = messages});
//   }
//
// A component is a live object that runs through run() (a vesk_core::Component) and is one of,
// tested in this order: a memory LM component (llm::BaseMemoryLMComponent: build_request, then
// run_memory), an inference-library vesk_inference::LMComponent, or an object that follows the
// core library's component contract (ComponentContract). The last two are run through run()
// with only the keyword arguments their declared parameters accept. An asynchronous answer is
// resolved on the shared background loop (mem0_sdk_vesk_inference_runtime.hpp).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/value.hpp"
#include "vesk_core/component.hpp"
#include "vesk_inference/base_lm_invoker.hpp"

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
//       neither a BaseMemoryLMComponent, an LMComponent nor a ComponentContract.
void validate_lm_component(const host::Value& lm_component);

// Exactly one runtime target (tests for null only). Throws ValueError "Only one of `lm_invoker`
// or `lm_component` may be provided" (the component is not examined then), "`lm_invoker` or
// `lm_component` parameter is required", or what validate_lm_component raises. An invoker alone
// is accepted unexamined.
void validate_registered_lm_config(const host::Value& lm_invoker, const host::Value& lm_component);

struct InvokeLmComponentArgs {
  host::Value lm_component;
  host::Json messages = host::Json::array();
  std::optional<host::Json> response_format;
  std::optional<host::Json> tools;
  std::string tool_choice = "auto";
  // Further named options of the engine's call (a map, or null); the four names above are
  // removed from it first, so they never override the call's own values.
  host::Value runtime_kwargs;
};

// One component call; returns the component's answer, an asynchronous one resolved. A
// non-memory component gets "messages" always, "response_format" when given, "tools" and
// "tool_choice" only together when tools are given, plus the further options. Throws ValueError
// "lm_component must expose a callable 'run' method" for a non-component; the component's
// errors pass through unchanged.
host::Value invoke_lm_component(InvokeLmComponentArgs args);

// The further options without the four reserved names, in their order.
host::Value::Map _filter_component_runtime_kwargs(const host::Value& runtime_kwargs);
// `kwargs` cut to the names `parameters` accepts by name; unchanged when the parameters are
// unknown or include a catch-all of names.
host::Value::Map _filter_supported_kwargs(const std::optional<vesk_core::ParameterList>& parameters,
                                          host::Value::Map kwargs);

// ---- Response-schema scope ------------------------------------------------------------------

// A fresh copy of the engine's combined response schema, titled "Mem0MemoryResponse": one
// mapping holding a "facts" list of texts and a "memory" list of actions.
host::Json mem0_response_schema();

// The invokers of a memory LM component: the primary first, then the fallbacks flattened
// (mappings by value order, lists by item order), nulls and repeats dropped. Empty for any other
// component.
std::vector<std::shared_ptr<vesk_inference::BaseLMInvoker>> _get_memory_component_invokers(const host::Value& lm_component);
std::vector<host::Value> _flatten_lm_invokers(const host::Value& value);

// While alive, every invoker of a memory LM component that has no response schema carries its
// own copy of mem0_response_schema(); on destruction each one that still carries the very copy
// it was given gets its previous state (none) back. Holds a re-entrant lock per invoker, taken
// in ascending address order, for its whole life, so scopes of components that share invokers
// run one after the other, and a scope nested on the same thread neither blocks nor restores
// early. (use_mem0_response_schema)
class Mem0ResponseSchemaScope {
 public:
  explicit Mem0ResponseSchemaScope(const host::Value& lm_component);
  ~Mem0ResponseSchemaScope();
  Mem0ResponseSchemaScope(const Mem0ResponseSchemaScope&) = delete;
  Mem0ResponseSchemaScope& operator=(const Mem0ResponseSchemaScope&) = delete;

 private:
  struct Applied {
    std::shared_ptr<vesk_inference::BaseLMInvoker> invoker;
    std::shared_ptr<const host::Json> applied;
  };
  void _restore() noexcept;

  std::vector<std::shared_ptr<std::recursive_mutex>> _locks;
  std::vector<Applied> _applied;
};

}  // namespace vesk_memory::clients
