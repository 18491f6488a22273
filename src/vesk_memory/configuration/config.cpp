/*
 * Keeps a finished configuration in its own clones and clones again on every map read, so callers
 * never share its containers.
 */
#include "vesk_memory/configuration/config.hpp"

#include <utility>

#include "host/pyjson.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/configuration/shared/clone.hpp"

namespace vesk_memory::builder {

// Null options are swapped for an empty map first, because the payload clone expects a map.
MemoryManagerConfig::MemoryManagerConfig(const host::Value& config, std::string backend_key,
                                         const host::Value& backend_options)
    : _config(clone_memory_config_payload(config)),
      _backend_key(std::move(backend_key)),
      _backend_options(clone_memory_config_payload(
          host::truthy(backend_options) ? backend_options : host::Value(host::Value::Map{}))) {}

// Defined here because the header only forward-declares the builder, which must be complete to be
// returned.
MemoryManagerConfigBuilder MemoryManagerConfig::builder() { return MemoryManagerConfigBuilder(); }

host::Value MemoryManagerConfig::to_dict() const { return clone_memory_config_payload(_config); }

host::Value MemoryManagerConfig::get_backend_options() const {
  return clone_memory_config_payload(_backend_options);
}

}  // namespace vesk_memory::builder
