/*
 * Picks the adapter for a configuration by asking each in list order, then lets the chosen one
 * build the client. The public functions only supply the built-in list; the detail overloads do
 * the work over whatever list they are given.
 */
#include "vesk_memory/backends/resolver.hpp"

#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "vesk_memory/backends/mem0/adapter.hpp"

namespace vesk_memory::backends {

namespace detail {

AdapterList config_backend_adapters() {
  // One entry per adapter class.
  static const std::vector<std::shared_ptr<const BaseMemoryBackendAdapter>> CONFIG_BACKEND_ADAPTERS{
      std::make_shared<Mem0BackendAdapter>()};
  // The returned span is only a view, valid because the vector behind it is static.
  return CONFIG_BACKEND_ADAPTERS;
}

const BaseMemoryBackendAdapter& resolve_config_backend_adapter(
    const builder::MemoryConfigInput& config, AdapterList adapters) {
  for (const auto& adapter : adapters) {
    // The reference points into an object the list's shared_ptr owns, so a caller with its own
    // list must keep that list alive.
    if (adapter->can_handle_config(config)) return *adapter;
  }
  throw host::ValueError("No configured memory backend adapter can handle the provided config");
}

std::unique_ptr<clients::BaseMemoryClient> build_configured_memory_client(
    ConfiguredClientArgs args, AdapterList adapters) {
  // Resolution has to come first, because the next line moves the configuration away.
  const BaseMemoryBackendAdapter& adapter = resolve_config_backend_adapter(args.config, adapters);
  return adapter.build_configured_client(std::move(args));
}

}  // namespace detail

const BaseMemoryBackendAdapter& resolve_config_backend_adapter(
    const builder::MemoryConfigInput& config) {
  return detail::resolve_config_backend_adapter(config, detail::config_backend_adapters());
}

std::unique_ptr<clients::BaseMemoryClient> build_configured_memory_client(
    ConfiguredClientArgs args) {
  return detail::build_configured_memory_client(std::move(args),
                                                detail::config_backend_adapters());
}

}  // namespace vesk_memory::backends
