// BaseMemoryBackendAdapter: the contract of an object that knows one internal memory engine,
// recognises the configurations meant for it and builds the matching memory client.
//
//   class MyAdapter : public BaseMemoryBackendAdapter {
//    public:
//     std::string_view backend_key() const noexcept override { return "mine"; }
//     bool can_handle_config(const builder::MemoryConfigInput& config) const override;
//     std::unique_ptr<clients::BaseMemoryClient> build_configured_client(
//         ConfiguredClientArgs args) const override;
//   };
//
// Adapters are stateless and shared by every call and thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/configuration/config.hpp"

namespace vesk_memory::backends {

// Arguments of build_configured_client() and build_configured_memory_client().
struct ConfiguredClientArgs {
  // The configuration, passed along as given: neither copied nor normalised on the way.
  builder::MemoryConfigInput config;
  // An instruction override for memory handling.
  std::optional<std::string> instruction;
  // Request timeout in seconds.
  int timeout_sec = 30;
  // Seconds each operation may take as a whole; nothing: the client's default.
  std::optional<int> operation_timeout_sec;
};

class BaseMemoryBackendAdapter {
 public:
  virtual ~BaseMemoryBackendAdapter() = default;

  // Stable identifier of the backend; the backend key a MemoryManagerConfig names.
  virtual std::string_view backend_key() const noexcept = 0;

  // Whether this adapter can build a client for `config`.
  // NOTE: the contract's own body throws NotImplementedError (no message); it runs only when an
  // implementation delegates to it.
  virtual bool can_handle_config(const builder::MemoryConfigInput& config) const = 0;

  // One new configured memory client for this backend.
  // NOTE: the contract's own body throws NotImplementedError (no message), as above.
  virtual std::unique_ptr<clients::BaseMemoryClient> build_configured_client(
      ConfiguredClientArgs args) const = 0;
};

}  // namespace vesk_memory::backends
