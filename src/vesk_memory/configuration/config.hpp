// MemoryManagerConfig: the public, immutable configuration object: the core payload (one
// section per configured provider), the backend key and the backend options.
//
//   MemoryManagerConfig config = MemoryManagerConfig::builder().llm.register_(lm)...build();
//   MemoryManagerConfig direct(host::Value::map({{"llm", llm_section}}));
//   host::Value sections = config.to_dict();            // a fresh copy on every call
//   std::string backend = config.get_backend_key();     // "mem0"
//
// Layout of the core payload: section key ("memory_store", "embedding", "llm", "reranker") to
// {"provider": name, "config": settings}. Layout of the backend options: "version",
// "history_db_path", "disable_graph", and the option sections "memory_input_guardrail" and
// "knowledge_graph". Nothing here checks either layout.
//
// The object owns its two maps outright: it copies them when constructed and hands out new
// copies on every read (clone_memory_config_payload), so no caller can change what it holds.
// Live objects inside (invokers, LM components) are the same objects in every copy.
#pragma once

#include <string>
#include <variant>

#include "host/value.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::builder {

class MemoryManagerConfigBuilder;

class MemoryManagerConfig {
 public:
  // A new, empty builder. NOTE: include "vesk_memory/configuration/builder.hpp" (or
  // the builder umbrella) where this is called: the builder's type must be complete there.
  static MemoryManagerConfigBuilder builder();

  // Copies `config` and `backend_options` (null or an empty map: a new empty map) and keeps
  // `backend_key` as given. Validates nothing else: an empty payload and any key are accepted.
  // Passing to_dict(), get_backend_key() and get_backend_options() back in gives an
  // independent configuration with the same content sharing the same live objects.
  // Throws TypeError when `config` is not a map, or `backend_options` neither null nor a map.
  explicit MemoryManagerConfig(const host::Value& config,
                               std::string backend_key = str(MemoryProviderType::MEM0),
                               const host::Value& backend_options = host::Value());

  // A new copy of the core payload.
  host::Value to_dict() const;
  // The backend key as given.
  const std::string& get_backend_key() const noexcept { return _backend_key; }
  // A new copy of the backend options.
  host::Value get_backend_options() const;

 private:
  // Set at construction, never changed.
  host::Value _config;
  std::string _backend_key;
  host::Value _backend_options;
};

// A configuration as the client factory and the backend resolver take it: nothing, a
// configuration object, or a plain payload (a map in the public or the engine's native shape;
// any other Value is accepted and refused by the resolver).
using MemoryConfigInput = std::variant<std::monostate, MemoryManagerConfig, host::Value>;

}  // namespace vesk_memory::builder
