// Resolution of a configuration to the backend adapter that accepts it, and construction of
// its configured memory client.
//
//   ConfiguredClientArgs args{.config = std::move(config), .timeout_sec = 45};
//   std::unique_ptr<clients::BaseMemoryClient> client =
//       build_configured_memory_client(std::move(args));
//
// The adapters form a fixed, built-in registry (one instance per adapter class, created once
// and shared by every call and thread); nothing registers, removes or reorders adapters.
#pragma once

#include <memory>
#include <span>

#include "vesk_memory/backends/base.hpp"

namespace vesk_memory::backends {

// The first registered adapter, in registry order, whose can_handle_config() accepts `config`;
// later adapters are not asked. The reference lives for the whole process.
// Throws ValueError "No configured memory backend adapter can handle the provided config" when
// none does; an adapter's own error ends the search and propagates unchanged.
const BaseMemoryBackendAdapter& resolve_config_backend_adapter(
    const builder::MemoryConfigInput& config);

// The client that the resolved adapter's build_configured_client() returns, given `args`
// unchanged. Errors of resolution and construction propagate unchanged.
std::unique_ptr<clients::BaseMemoryClient> build_configured_memory_client(
    ConfiguredClientArgs args);

namespace detail {

using AdapterList = std::span<const std::shared_ptr<const BaseMemoryBackendAdapter>>;

// The registry itself, in resolution order.
AdapterList config_backend_adapters();

// The two operations above over an explicit adapter list. Do not use directly.
const BaseMemoryBackendAdapter& resolve_config_backend_adapter(
    const builder::MemoryConfigInput& config, AdapterList adapters);
std::unique_ptr<clients::BaseMemoryClient> build_configured_memory_client(
    ConfiguredClientArgs args, AdapterList adapters);

}  // namespace detail

}  // namespace vesk_memory::backends
