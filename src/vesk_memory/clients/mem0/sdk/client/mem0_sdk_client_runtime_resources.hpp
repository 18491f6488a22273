// Mem0RuntimeResource: how a live object of the in-process engine's object graph shows the
// runtime clean-up what it links to and what it can release or close.
//
//   class PooledInvoker : public host::Object, public Mem0RuntimeResource {
//     std::optional<Mem0RuntimeCallable> runtime_member(std::string_view name) const override;
//   };
//
// The clean-up walks from the engine along fixed link names ("llm", "embedding_model",
// "lm_invoker", "lm_component", "em_invoker", "config", "vector_store", "graph_store", "graph",
// "client", then the sequence "fallback_lms") and through maps and lists, and calls the members
// "release_resources" and "close" of the objects it reaches. An object that is not a
// Mem0RuntimeResource is still walked when the clean-up knows its type (the engine, the
// inference adapters and their configurations); any other object has no links and no members.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "host/task.hpp"
#include "host/value.hpp"

namespace vesk_memory::clients {

// One callable member of a runtime object.
struct Mem0RuntimeCallable {
  // Calls the member. An awaitable result is returned as a task; nothing otherwise.
  std::function<std::optional<host::Task<void>>()> call;
  // The object the member is bound to; null for a free function or another callable object.
  std::shared_ptr<host::Object> owner;
  // The callable's own identity, used when it has no owner (e.g. the address of the function
  // object it stands for).
  const void* identity = nullptr;
};

class Mem0RuntimeResource {
 public:
  virtual ~Mem0RuntimeResource() = default;

  // The value linked under `name`, or null when there is none. May raise host::AttributeError
  // or host::RuntimeError (a link that cannot be computed), which the walk reads as absent.
  virtual host::Value runtime_link(std::string_view name) const {
    (void)name;
    return {};
  }

  // The callable member `name` ("release_resources" or "close"), or nothing. May raise
  // host::AttributeError, read as "no such member".
  virtual std::optional<Mem0RuntimeCallable> runtime_member(std::string_view name) const {
    (void)name;
    return std::nullopt;
  }
};

}  // namespace vesk_memory::clients
