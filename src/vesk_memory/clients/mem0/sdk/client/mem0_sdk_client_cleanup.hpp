// The runtime clean-up of Mem0SDKClient's engine: the walk over the engine's object graph, the
// collection of its "release_resources" and "close" members, their calls, and the loop-close
// hook. Do not include directly outside the client and its tests.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/event_loop.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client_runtime_resources.hpp"
#include "vesk_memory/loop_cleanup/loop_cleanup.hpp"

namespace vesk_memory::clients::mem0_sdk_detail {

// The single links the walk follows, in this order, then the sequence link.
inline constexpr std::array<std::string_view, 10> RESOURCE_CHILD_ATTRS{
    "llm", "embedding_model", "lm_invoker", "lm_component", "em_invoker",
    "config", "vector_store", "graph_store", "graph", "client"};
inline constexpr std::array<std::string_view, 1> RESOURCE_SEQUENCE_ATTRS{"fallback_lms"};
// The loop attributes of the SDK clients' clean-up family.
inline constexpr std::string_view LOOP_CLOSE_CALLBACKS_ATTR = "_vesk_memory_mem0_sdk_cleanup_callbacks";
inline constexpr std::string_view LOOP_CLOSE_PATCHED_ATTR = "_vesk_memory_mem0_sdk_close_patched";
inline constexpr std::string_view LOOP_CLOSE_SKIP_WARNING =
    "Skipping Mem0 SDK runtime cleanup during loop.close because the loop is still running";

// Attaches `cleanup_callback` to `loop`'s close in the SDK clients' family.
void _register_loop_cleanup_callback(host::EventLoop& loop, knowledge::CleanupCallback cleanup_callback,
                                     std::shared_ptr<vesk_core::Logger> logger);

// Drives one callback to its end on the stopped `loop`; an ordinary error is logged as
// "mem0_sdk_runtime_cleanup_failed action=loop_shutdown error_type=<class>" and swallowed.
void _run_mem0_sdk_cleanup_callback_on_loop(host::EventLoop& loop,
                                            const knowledge::CleanupCallback& callback,
                                            const std::shared_ptr<vesk_core::Logger>& logger);

// Every object and container reachable from `root`, each once (objects by identity), in
// depth-first order, last pushed first. Null values are never walked.
std::vector<host::Value> _iter_runtime_cleanup_candidates(const host::Value& root);

// When `current` is a map or a list: pushes its values (in order) and answers true.
bool _extend_runtime_stack_from_container(const host::Value& current, std::vector<host::Value>& stack);

// Pushes the objects `current` links to: the single links in order, then the elements of a
// non-empty "fallback_lms".
void _extend_runtime_stack_from_attributes(const host::Value& current, std::vector<host::Value>& stack);

// The value linked from `current` under `attr_name`, or null (also when reading it raises
// host::AttributeError or host::RuntimeError; other errors propagate).
host::Value _get_runtime_link_or_none(const host::Value& current, std::string_view attr_name);

// The distinct members of the walk's objects, in walk order; the first callable of each owner
// (or, without an owner, of each identity) wins.
std::vector<Mem0RuntimeCallable> _collect_release_resources_callbacks(const host::Value& root);
std::vector<Mem0RuntimeCallable> _collect_close_callbacks(const host::Value& root);

// Calls `callback`; an awaitable result runs on the process-wide background loop while this
// thread waits. An ordinary error is logged as "mem0_sdk_runtime_cleanup_callback_failed
// action=<action> owner=<class or resource> error_type=<class>" and swallowed.
void _invoke_cleanup_callback_on_background_loop(const Mem0RuntimeCallable& callback,
                                                 const std::shared_ptr<vesk_core::Logger>& logger,
                                                 std::string_view action_name);

// The same, awaiting an awaitable result on the caller's loop.
host::Task<void> _await_cleanup_callback(Mem0RuntimeCallable callback,
                                         std::shared_ptr<vesk_core::Logger> logger,
                                         std::string action_name);

}  // namespace vesk_memory::clients::mem0_sdk_detail
