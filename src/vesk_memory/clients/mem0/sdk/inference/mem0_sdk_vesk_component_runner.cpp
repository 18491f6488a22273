/*
 * Decides whether a value can serve as the engine's language-model component, runs one call of it,
 * and lends the engine's response schema to its invokers meanwhile. A memory component receives a
 * built request; another component receives a keyword map, cut to the parameters it declares. The
 * schema scope gathers the invokers, locks them through a registry shared by the whole process,
 * and only then sets schemas, undoing both in reverse. It must be open before the call starts and
 * stay open until the answer is resolved.
 */
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_component_runner.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "vesk_core/component.hpp"
#include "vesk_inference/component.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_runtime.hpp"
#include "vesk_memory/llm/memory_component.hpp"

namespace vesk_memory::clients {

namespace {

// These names serve both to strip the engine's extra options and to set the call's own values, so
// the two uses can't drift apart.
constexpr const char* MESSAGES_KEY = "messages";
constexpr const char* RESPONSE_FORMAT_KEY = "response_format";
constexpr const char* TOOLS_KEY = "tools";
constexpr const char* TOOL_CHOICE_KEY = "tool_choice";

bool is_reserved(const std::string& name) {
  return name == MESSAGES_KEY || name == RESPONSE_FORMAT_KEY || name == TOOLS_KEY || name == TOOL_CHOICE_KEY;
}

// Per-invoker schema locks, held weakly: an entry lives while some scope holds its lock.
struct SchemaLockRegistry {
  // Covers the map only, and is released before an invoker's lock is waited for, so a long call in
  // one scope doesn't hold up lookups by others.
  std::mutex guard;
  std::map<const void*, std::weak_ptr<std::recursive_mutex>> locks;
};

SchemaLockRegistry& schema_locks() {
  // A function-local static is initialised once, on first use, even when several threads arrive
  // together.
  static SchemaLockRegistry registry;
  return registry;
}

// One lock per invoker, in ascending address order.
std::vector<std::shared_ptr<std::recursive_mutex>> _get_invoker_schema_locks(
    std::vector<std::shared_ptr<vesk_inference::BaseLMInvoker>> invokers) {
  // Two scopes sharing invokers A and B both lock the lower address first, so neither can hold one
  // while waiting for the other. std::less orders unrelated pointers, which a plain < doesn't
  // promise. The list is a copy, so the caller keeps its primary-first order.
  std::sort(invokers.begin(), invokers.end(), [](const auto& a, const auto& b) { return std::less<>()(a.get(), b.get()); });
  SchemaLockRegistry& registry = schema_locks();
  std::lock_guard guard(registry.guard);
  std::vector<std::shared_ptr<std::recursive_mutex>> locks;
  for (const auto& invoker : invokers) {
    // A new address gets an empty weak pointer here, which locks to null just as an expired one
    // does; both cases make a new mutex below.
    auto& slot = registry.locks[invoker.get()];
    std::shared_ptr<std::recursive_mutex> lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::recursive_mutex>();
      slot = lock;
    }
    locks.push_back(std::move(lock));
  }
  // Sweeps out entries whose scopes have ended, so the map doesn't grow with every invoker ever
  // used. Entries handed out just now survive, since `locks` already owns them.
  for (auto it = registry.locks.begin(); it != registry.locks.end();) {
    it = it->second.expired() ? registry.locks.erase(it) : std::next(it);
  }
  return locks;
}

}  // namespace

void validate_lm_component(const host::Value& lm_component) {
  // An object that only carries the contract and isn't a Component is refused with the 'run'
  // message, as that test precedes the contract test.
  if (lm_component.is_null()) throw host::in_own_words(host::ValueError("lm_component must be provided"));
  // run() is what every caller uses; only core-library components have it.
  if (!lm_component.as_object<vesk_core::Component>()) {
    throw host::in_own_words(host::ValueError("lm_component must expose a callable 'run' method"));
  }
  if (lm_component.as_object<llm::BaseMemoryLMComponent>()) return;
  if (lm_component.as_object<vesk_inference::LMComponent>()) return;
  if (lm_component.as_object<ComponentContract>()) return;
  throw host::in_own_words(host::ValueError(
      "lm_component must be an LMComponent instance or expose a compatible component contract"));
}

void validate_registered_lm_config(const host::Value& lm_invoker, const host::Value& lm_component) {
  const bool invoker = !lm_invoker.is_null();
  const bool component = !lm_component.is_null();
  if (invoker && component) throw host::in_own_words(host::ValueError("Only one of `lm_invoker` or `lm_component` may be provided"));
  if (component) return validate_lm_component(lm_component);
  if (!invoker) throw host::in_own_words(host::ValueError("`lm_invoker` or `lm_component` parameter is required"));
}

// Null or another non-map value gives an empty map, so callers needn't test first. For example,
// messages and seed=7 come back as seed=7 alone.
host::Value::Map _filter_component_runtime_kwargs(const host::Value& runtime_kwargs) {
  host::Value::Map kept;
  if (!runtime_kwargs.is_map()) return kept;
  for (const auto& [name, value] : runtime_kwargs.as_map()) {
    if (!is_reserved(name)) kept.insert_or_assign(name, value);
  }
  return kept;
}

// With declared parameters messages and seed, a set of messages, tools and tool_choice is cut to
// messages. The cut is silent, and a parameter found under the name but of another kind is left
// out too.
host::Value::Map _filter_supported_kwargs(const std::optional<vesk_core::ParameterList>& parameters,
                                          host::Value::Map kwargs) {
  if (!parameters || vesk_core::accepts_any_keyword(*parameters)) return kwargs;
  host::Value::Map kept;
  for (auto& [name, value] : kwargs) {
    const vesk_core::ParameterDescriptor* parameter = vesk_core::find_parameter(*parameters, name);
    if (parameter && (parameter->kind == vesk_core::ParameterKind::positional_or_keyword ||
                      parameter->kind == vesk_core::ParameterKind::keyword_only)) {
      kept.insert_or_assign(name, std::move(value));
    }
  }
  return kept;
}

host::Value invoke_lm_component(InvokeLmComponentArgs args) {
  if (const auto memory = args.lm_component.as_object<llm::BaseMemoryLMComponent>()) {
    // Unlike the keyword path below, the request gets tool_choice even when there are no tools.
    llm::MemoryLLMRequest request = memory->build_request({.messages = std::move(args.messages),
                                                           .response_format = std::move(args.response_format),
                                                           .tools = std::move(args.tools),
                                                           .tool_choice = std::move(args.tool_choice),
                                                           .runtime_kwargs = host::Value(_filter_component_runtime_kwargs(args.runtime_kwargs))});
    // The answer is resolved before returning, so a schema scope held by the caller covers the
    // whole run.
    return run_awaitable_sync(memory->run_memory(std::move(request)));
  }
  const auto component = args.lm_component.as_object<vesk_core::Component>();
  if (!component) throw host::in_own_words(host::ValueError("lm_component must expose a callable 'run' method"));
  host::Value::Map kwargs = _filter_component_runtime_kwargs(args.runtime_kwargs);
  kwargs.insert_or_assign(MESSAGES_KEY, host::Value::from_json(args.messages));
  if (args.response_format) kwargs.insert_or_assign(RESPONSE_FORMAT_KEY, host::Value::from_json(*args.response_format));
  // Without tools, the default tool_choice "auto" isn't sent either.
  if (args.tools) {
    kwargs.insert_or_assign(TOOLS_KEY, host::Value::from_json(*args.tools));
    kwargs.insert_or_assign(TOOL_CHOICE_KEY, args.tool_choice);
  }
  // Filtering comes last so that it also covers the call's own values: a component that doesn't
  // declare response_format isn't handed one.
  kwargs = _filter_supported_kwargs(component->run_parameters(), std::move(kwargs));
  return run_awaitable_sync(component->run(host::Value(std::move(kwargs))));
}

// ---- Response-schema scope ------------------------------------------------------------------

host::Json mem0_response_schema() {
  static const host::Json schema = [] {
    // All four fields are required, so an ADD still carries old_memory, as null.
    host::Json action = {
        {"type", "object"},
        {"properties",
         {{"id", {{"type", "string"}}},
          {"text", {{"type", "string"}}},
          {"event", {{"type", "string"}, {"enum", {"ADD", "UPDATE", "DELETE", "NONE"}}}},
          {"old_memory",
           {{"type", {"string", "null"}},
            {"description", "Previous memory text for UPDATE. Use null for ADD, DELETE, or NONE."}}}}},
        {"required", {"id", "text", "event", "old_memory"}},
        {"additionalProperties", false}};
    // One schema serves both kinds of request. Both lists are required, and the one that doesn't
    // apply comes back empty: facts ["likes tea"] with memory [].
    return host::Json{
        {"title", "Mem0MemoryResponse"},
        {"type", "object"},
        {"properties",
         {{"facts",
           {{"type", "array"},
            {"description", "Extracted facts. Return an empty array for memory-update requests."},
            {"items", {{"type", "string"}}}}},
          {"memory",
           {{"type", "array"},
            {"description", "Memory actions. Return an empty array for fact-extraction requests."},
            {"items", action}}}}},
        {"required", {"facts", "memory"}},
        {"additionalProperties", false}};
  }();
  return schema;
}

// Depth-first: a map of a to x and b to the list [y, z] gives x, y, z. A null is a leaf and is
// kept here; the caller drops it.
std::vector<host::Value> _flatten_lm_invokers(const host::Value& value) {
  std::vector<host::Value> flat;
  auto add = [&](const host::Value& item) {
    std::vector<host::Value> inner = _flatten_lm_invokers(item);
    flat.insert(flat.end(), inner.begin(), inner.end());
  };
  if (value.is_map()) {
    for (const auto& entry : value.as_map()) add(entry.second);
  } else if (value.is_list()) {
    for (const host::Value& item : value.as_list()) add(item);
  } else {
    flat.push_back(value);
  }
  return flat;
}

std::vector<std::shared_ptr<vesk_inference::BaseLMInvoker>> _get_memory_component_invokers(const host::Value& lm_component) {
  std::vector<std::shared_ptr<vesk_inference::BaseLMInvoker>> invokers;
  const auto memory = lm_component.as_object<llm::BaseMemoryLMComponent>();
  if (!memory) return invokers;
  std::vector<host::Value> values = _flatten_lm_invokers(memory->lm_invoker());
  std::vector<host::Value> fallbacks = _flatten_lm_invokers(memory->fallback_lms());
  values.insert(values.end(), fallbacks.begin(), fallbacks.end());
  std::set<const void*> seen;
  for (const host::Value& value : values) {
    auto invoker = value.as_object<vesk_inference::BaseLMInvoker>();
    // Skips nulls, values that aren't invokers, and repeats by address. A primary listed again as
    // a fallback keeps its first place.
    if (!invoker || !seen.insert(invoker.get()).second) continue;
    invokers.push_back(std::move(invoker));
  }
  return invokers;
}

// For a component that isn't a memory component the lists are empty and the scope does nothing.
// The scope must end on the thread that made it, since a mutex may be unlocked only by its owner.
Mem0ResponseSchemaScope::Mem0ResponseSchemaScope(const host::Value& lm_component) {
  const auto invokers = _get_memory_component_invokers(lm_component);
  _locks = _get_invoker_schema_locks(invokers);
  for (const auto& lock : _locks) lock->lock();
  try {
    // Schemas are read only once all locks are held. Read earlier, a schema lent by another scope
    // would pass for the application's own, and would vanish when that scope ended.
    for (const auto& invoker : invokers) {
      if (invoker->response_schema()) continue;  // an application schema is never overridden
      // A separate copy for each invoker gives it its own address, by which _restore() recognises
      // it.
      auto applied = std::make_shared<const host::Json>(mem0_response_schema());
      invoker->set_response_schema(applied);
      _applied.push_back({invoker, std::move(applied)});
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the schemas and locks taken so far
    // must be given back here.
    _restore();
    throw;
  }
}

Mem0ResponseSchemaScope::~Mem0ResponseSchemaScope() { _restore(); }

// Schemas are taken back before any lock is released, or a waiting scope could find a lent one
// still in place. Both lists end empty, so a second call does nothing.
void Mem0ResponseSchemaScope::_restore() noexcept {
  for (auto it = _applied.rbegin(); it != _applied.rend(); ++it) {
    // Someone who replaced the schema during the scope keeps the replacement.
    if (it->invoker->response_schema() == it->applied) it->invoker->set_response_schema(nullptr);
  }
  _applied.clear();
  for (auto it = _locks.rbegin(); it != _locks.rend(); ++it) (*it)->unlock();
  _locks.clear();
}

}  // namespace vesk_memory::clients
