// Mem0BackendAdapter: the backend adapter of the configured path. It accepts configuration
// objects of the engine backend and plain maps in the public or the engine's native shape,
// turns them into the engine's native configuration and builds the in-process engine client.
//
//   const Mem0BackendAdapter adapter;
//   if (adapter.can_handle_config(config))
//     std::unique_ptr<clients::BaseMemoryClient> client = adapter.build_configured_client({.config = config});
//
// Stateless; the client it returns has not contacted the engine yet.
#pragma once

#include <memory>
#include <string_view>

#include "host/value.hpp"
#include "vesk_memory/backends/base.hpp"

namespace vesk_memory::backends {

class Mem0BackendAdapter final : public BaseMemoryBackendAdapter {
 public:
  // "mem0".
  std::string_view backend_key() const noexcept override;

  // A configuration object: whether its backend key is "mem0" (its sections are not read). A
  // map: whether it holds a native root key, or all three public sections ("memory_store",
  // "embedding", "llm"). Anything else: false.
  bool can_handle_config(const builder::MemoryConfigInput& config) const override;

  // A new Mem0SDKClient over _compile_config(args.config), with `instruction` and
  // `timeout_sec` passed on unchanged. Raises first the MemoryConfigurationError of
  // builder::check_memory_config (unknown names, keys of the wrong kind or out of range),
  // then _compile_config's errors and the client's.
  std::unique_ptr<clients::BaseMemoryClient> build_configured_client(
      ConfiguredClientArgs args) const override;

  // The engine's native configuration: a configuration object and a map holding all three
  // public sections are compiled (the public test comes first: "llm" is native too); another
  // map with a native root key is cloned unchanged. Raises host::ValueError "Unsupported
  // configured memory payload for Mem0 backend" for anything else, and the compiler's errors.
  static host::Value _compile_config(const builder::MemoryConfigInput& config);
};

}  // namespace vesk_memory::backends
