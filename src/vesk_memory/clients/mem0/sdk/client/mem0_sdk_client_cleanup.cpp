// The runtime clean-up of Mem0SDKClient's engine: walk, collect, call, and the loop-close hook.
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client_cleanup.hpp"

#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "mem0/configs/base.hpp"
#include "mem0/embeddings/base.hpp"
#include "mem0/llms/base.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/vector_stores/base.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_embedding.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_runtime.hpp"

namespace vesk_memory::clients {

namespace mem0_sdk_detail {

namespace {

// Turns a configuration section into a two-key map, so the walk can enter it as a container and
// reach an invoker held inside "config". The provider is pushed along with it, but being no object
// it yields no callback.
host::Value section_value(const mem0::SectionConfig& section) {
  return host::Value::map({{"provider", section.provider}, {"config", section.config}});
}

// The links of the types the clean-up knows without their help: the engine, its inference
// adapters and their configurations. Their live invokers may also sit inside configuration
// maps, which the walk enters as containers.
host::Value known_type_link(const std::shared_ptr<host::Object>& object, std::string_view name) {
  // The first matching type settles the answer: each branch but the last ends in its own empty
  // return, so a name the type does not have gives null instead of trying the later casts. A null
  // result means "no link" to the attribute walk, which skips it.
  if (auto engine = std::dynamic_pointer_cast<mem0::AsyncMemory>(object)) {
    if (name == "llm") return host::Value(engine->llm());
    if (name == "embedding_model") return host::Value(engine->embedding_model());
    if (name == "vector_store") return host::Value(engine->vector_store());
    if (name == "config") {
      // Held as a local value while the map is built from four of its members. The map is a
      // container, so the walk does not remember it by identity.
      const mem0::MemoryConfig config = engine->config();
      return host::Value::map({{"vector_store", section_value(config.vector_store)},
                               {"llm", section_value(config.llm)},
                               {"embedder", section_value(config.embedder)},
                               {"reranker", config.reranker}});
    }
    return {};
  }
  if (auto llm = std::dynamic_pointer_cast<mem0::LLMBase>(object)) {
    if (name == "config") return host::Value(llm->config());
    // The adapter test sits inside the base-class branch, after "config", so an adapter answers
    // "config" like any other model and adds its two invoker links. A model that is no adapter has
    // just the configuration link.
    if (auto adapter = std::dynamic_pointer_cast<Mem0VeskInferenceLLM>(object)) {
      if (name == "lm_invoker") return adapter->lm_invoker();
      if (name == "lm_component") return adapter->lm_component();
    }
    return {};
  }
  if (auto embedder = std::dynamic_pointer_cast<mem0::EmbeddingBase>(object)) {
    if (name == "config") return host::Value(embedder->config());
    if (auto adapter = std::dynamic_pointer_cast<Mem0VeskInferenceEmbedder>(object)) {
      if (name == "em_invoker") return adapter->em_invoker();
    }
    return {};
  }
  if (auto llm_config = std::dynamic_pointer_cast<VeskInferenceLlmConfig>(object)) {
    if (name == "lm_invoker") return llm_config->lm_invoker;
    if (name == "lm_component") return llm_config->lm_component;
    return {};
  }
  if (auto embedder_config = std::dynamic_pointer_cast<VeskInferenceEmbedderConfig>(object)) {
    if (name == "em_invoker") return embedder_config->em_invoker;
  }
  return {};
}

// The member `name` of a walked value, or nothing (also when reading it raises
// host::AttributeError).
std::optional<Mem0RuntimeCallable> runtime_member_or_none(const host::Value& current,
                                                          std::string_view name) {
  if (!current.is_object()) return std::nullopt;
  // The types served by known_type_link are walked for their links, but give a callback only if
  // they are also a Mem0RuntimeResource. Containers and plain values stop at the check above.
  auto resource = std::dynamic_pointer_cast<Mem0RuntimeResource>(current.as_object());
  if (!resource) return std::nullopt;
  try {
    std::optional<Mem0RuntimeCallable> member = resource->runtime_member(name);
    if (member && !member->call) return std::nullopt;  // present but not callable
    return member;
  } catch (const host::AttributeError&) {
    return std::nullopt;
  }
}

// Walks everything reachable from the root and keeps the members named `action_name` in walk
// order. An error other than host::AttributeError while reading a member leaves this function, and
// no list is returned.
std::vector<Mem0RuntimeCallable> collect_callbacks(const host::Value& root, std::string_view action_name) {
  std::vector<Mem0RuntimeCallable> callbacks;
  std::set<const void*> seen;  // one action name per list, so the identity alone is the key
  for (const host::Value& candidate : _iter_runtime_cleanup_candidates(root)) {
    std::optional<Mem0RuntimeCallable> member = runtime_member_or_none(candidate, action_name);
    if (!member) continue;
    // The owner identifies the callback when there is one, otherwise the member's own identity
    // does. If two candidates hand out a member of the same owner, the first is kept and the
    // second dropped, so the owner is not released twice from one list.
    const void* key = member->owner ? static_cast<const void*>(member->owner.get()) : member->identity;
    if (!seen.insert(key).second) continue;
    callbacks.push_back(std::move(*member));
  }
  return callbacks;
}

std::string owner_name(const Mem0RuntimeCallable& callback) {
  return callback.owner ? callback.owner->type_name() : std::string("resource");
}

// Tells failures that may be logged and passed over from those that must propagate. An exception
// outside the host hierarchy gives a null pointer, the cast of null stays null, and the answer is
// false, so it is rethrown by the callers.
bool is_ordinary(const std::exception_ptr& error) {
  return dynamic_cast<const host::Exception*>(host::as_base_exception(error)) != nullptr;
}

// Logs the error's type and not its message.
void log_callback_failure(const std::shared_ptr<vesk_core::Logger>& logger, std::string_view action_name,
                          const Mem0RuntimeCallable& callback, const std::exception_ptr& error) {
  logger->warning("mem0_sdk_runtime_cleanup_callback_failed action=%s owner=%s error_type=%s",
                  action_name, owner_name(callback), error_type_name(error));
}

}  // namespace

// Hands the shared loop-close registration this client's own attribute names, warning text and
// runner, so that failures at loop close are reported by _run_mem0_sdk_cleanup_callback_on_loop.
void _register_loop_cleanup_callback(host::EventLoop& loop, knowledge::CleanupCallback cleanup_callback,
                                     std::shared_ptr<vesk_core::Logger> logger) {
  knowledge::register_loop_cleanup_callback_with_options(
      loop, std::move(cleanup_callback),
      {.logger = std::move(logger),
       .callbacks_attr = std::string(LOOP_CLOSE_CALLBACKS_ATTR),
       .patched_attr = std::string(LOOP_CLOSE_PATCHED_ATTR),
       .skip_warning_message = std::string(LOOP_CLOSE_SKIP_WARNING),
       .run_cleanup_callback_on_loop = &_run_mem0_sdk_cleanup_callback_on_loop});
}

void _run_mem0_sdk_cleanup_callback_on_loop(host::EventLoop& loop,
                                            const knowledge::CleanupCallback& callback,
                                            const std::shared_ptr<vesk_core::Logger>& logger) {
  // The callback is called inside the try, so a failure while creating the task is handled like
  // one while running it. Errors that are not host::Exception still pass through to whoever closes
  // the loop.
  try {
    loop.run_until_complete(callback.call());
  } catch (const host::Exception&) {
    // The loop still closes, and the other callbacks still run.
    logger->warning("mem0_sdk_runtime_cleanup_failed action=loop_shutdown error_type=%s",
                    error_type_name(std::current_exception()));
  }
}

// Returns true for a map or list even when it is empty, telling the walk not to ask it for
// attributes. Map keys are dropped, and null elements are pushed as they are because the walk
// filters them when popped.
bool _extend_runtime_stack_from_container(const host::Value& current, std::vector<host::Value>& stack) {
  if (current.is_map()) {
    for (const auto& [key, value] : current.as_map()) stack.push_back(value);
    return true;
  }
  if (current.is_list()) {
    for (const host::Value& item : current.as_list()) stack.push_back(item);
    return true;
  }
  return false;
}

// Reads one link, with null standing for a missing one. A Mem0RuntimeResource answers for itself
// before the known types are tried. Host attribute and runtime errors count as "no link", so one
// unreadable link does not end the walk; other errors do.
host::Value _get_runtime_link_or_none(const host::Value& current, std::string_view attr_name) {
  if (!current.is_object()) return {};
  const std::shared_ptr<host::Object>& object = current.as_object();
  try {
    if (auto resource = std::dynamic_pointer_cast<Mem0RuntimeResource>(object))
      return resource->runtime_link(attr_name);
    return known_type_link(object, attr_name);
  } catch (const host::AttributeError&) {
    return {};
  } catch (const host::RuntimeError&) {
    return {};
  }
}

// Pushes single links first and sequence elements after them, so the elements are popped first.
// Sequences are flattened by one level here; a list nested inside is entered later as a container.
void _extend_runtime_stack_from_attributes(const host::Value& current, std::vector<host::Value>& stack) {
  for (std::string_view name : RESOURCE_CHILD_ATTRS) {
    host::Value linked = _get_runtime_link_or_none(current, name);
    if (!linked.is_null()) stack.push_back(std::move(linked));
  }
  for (std::string_view name : RESOURCE_SEQUENCE_ATTRS) {
    host::Value sequence = _get_runtime_link_or_none(current, name);
    if (sequence.is_null()) continue;
    // Any other kind cannot be iterated: a type error, as iterating it would raise.
    if (!sequence.is_list()) throw host::in_own_words(host::TypeError("'" + sequence.type_name() + "' object is not iterable"));
    for (const host::Value& element : sequence.as_list()) stack.push_back(element);
  }
}

// Depth-first walk with an explicit stack, root first. For a root list [A, B] the candidates are
// the list, then B and what B links to, then A, because the last value pushed is popped first.
std::vector<host::Value> _iter_runtime_cleanup_candidates(const host::Value& root) {
  std::vector<host::Value> candidates;
  if (root.is_null()) return candidates;
  std::vector<host::Value> stack{root};
  // Objects are recognised by identity; a container is a value of its own, never shared, so
  // each one reached is new.
  std::set<const host::Object*> visited;
  while (!stack.empty()) {
    host::Value current = std::move(stack.back());
    stack.pop_back();
    if (current.is_null()) continue;
    // Stops cycles and repeated visits: an object reached by two paths becomes a candidate once.
    // Raw pointers suffice as keys because each visited object is also held by `candidates`, so
    // its address cannot be reused during the walk.
    if (current.is_object() && !visited.insert(current.as_object().get()).second) continue;
    // Containers and plain values are recorded too; the callback collection later passes over
    // them.
    candidates.push_back(current);
    if (_extend_runtime_stack_from_container(current, stack)) continue;
    _extend_runtime_stack_from_attributes(current, stack);
  }
  return candidates;
}

// This list and the one for "close" are deduplicated separately, so an owner with both members
// appears in both.
std::vector<Mem0RuntimeCallable> _collect_release_resources_callbacks(const host::Value& root) {
  return collect_callbacks(root, "release_resources");
}

std::vector<Mem0RuntimeCallable> _collect_close_callbacks(const host::Value& root) {
  return collect_callbacks(root, "close");
}

// For callers that are not coroutines. The call itself runs on the calling thread, and just the
// task it may return goes to the background loop; a callback that returns no task has finished by
// then.
void _invoke_cleanup_callback_on_background_loop(const Mem0RuntimeCallable& callback,
                                                 const std::shared_ptr<vesk_core::Logger>& logger,
                                                 std::string_view action_name) {
  try {
    std::optional<host::Task<void>> awaitable = callback.call();
    // Released on the loop the engine's inference adapters run their invokers on.
    if (awaitable) run_awaitable_on_background_loop(std::move(*awaitable));
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    // An ordinary failure is logged and swallowed, so a caller working through a list can go on to
    // the next callback.
    if (!is_ordinary(error)) throw;
    log_callback_failure(logger, action_name, callback, error);
  }
}

// Coroutine counterpart of the function above: the task is awaited on the caller's own loop. The
// parameters are taken by value because the coroutine may resume after the caller's arguments are
// gone, which a string_view or reference would not survive.
host::Task<void> _await_cleanup_callback(Mem0RuntimeCallable callback,
                                         std::shared_ptr<vesk_core::Logger> logger,
                                         std::string action_name) {
  std::exception_ptr error;
  try {
    std::optional<host::Task<void>> awaitable = callback.call();
    if (awaitable) co_await std::move(*awaitable);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  // The same split as in the background variant, made after the handler has ended, hence the
  // rethrow from the saved pointer.
  if (!is_ordinary(error)) std::rethrow_exception(error);
  log_callback_failure(logger, action_name, callback, error);
}

}  // namespace mem0_sdk_detail

}  // namespace vesk_memory::clients
