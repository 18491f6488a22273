// vesk_memory::backends: BaseMemoryBackendAdapter, Mem0BackendAdapter,
// build_configured_memory_client and resolve_config_backend_adapter, the adapters that turn a
// configuration into a memory client of one internal engine.
//
//   #include "vesk_memory/backends/backends.hpp"
//   auto client = vesk_memory::backends::build_configured_memory_client({.config = config});
#pragma once

#include "vesk_memory/backends/base.hpp"
#include "vesk_memory/backends/mem0/adapter.hpp"
#include "vesk_memory/backends/resolver.hpp"
