// The configuration both managers of a two-process test build from, as plain JSON, so it
// crosses to the other process (support/peer_manager_process.hpp) as an argument:
//
//   {"sections": {"memory_store": ..., "embedding": ..., "llm": ...}, "backend_options": {...}}
//
//   host::Json shared = test_support::peer_manager_config(test_support::engine_config(...), options);
//   vesk_memory::MemoryManager manager({.config = test_support::manager_config_of(shared)});
//
// The sections are the engine's own (engine_config.hpp) under the names the public
// configuration gives them; the backend options carry what the payload cannot (the knowledge
// graph). Header-only: include it only in programs that link the memory library.
#pragma once

#include "host/json.hpp"
#include "host/value.hpp"
#include "vesk_memory/configuration/config.hpp"

namespace test_support {

inline host::Json peer_manager_config(const host::Value& engine_config,
                                      host::Json backend_options = host::Json::object()) {
  const host::Json native = engine_config.to_json();
  return {{"sections",
           {{"memory_store", native.at("vector_store")}, {"embedding", native.at("embedder")}, {"llm", native.at("llm")}}},
          {"backend_options", std::move(backend_options)}};
}

inline vesk_memory::builder::MemoryManagerConfig manager_config_of(const host::Json& shared) {
  return vesk_memory::builder::MemoryManagerConfig(host::Value::from_json(shared.at("sections")), "mem0",
                                                   host::Value::from_json(shared.at("backend_options")));
}

}  // namespace test_support
