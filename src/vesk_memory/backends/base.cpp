/*
 * Gives the two pure virtual adapter operations bodies that throw, so an override that delegates
 * upward gets an exception rather than a link error.
 */
#include "vesk_memory/backends/base.hpp"

#include "host/errors.hpp"

namespace vesk_memory::backends {

bool BaseMemoryBackendAdapter::can_handle_config(const builder::MemoryConfigInput&) const {
  throw host::NotImplementedError();
}

std::unique_ptr<clients::BaseMemoryClient> BaseMemoryBackendAdapter::build_configured_client(
    ConfiguredClientArgs) const {
  throw host::NotImplementedError();
}

}  // namespace vesk_memory::backends
