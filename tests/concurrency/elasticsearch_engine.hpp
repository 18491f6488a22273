// The in-process engine over the library's Elasticsearch store, built from a native
// configuration: the engine's factory knows that store while the in-process client's factory
// patch is installed, which it is only for the build.
//
//   auto engine = concurrency_support::elasticsearch_engine(test_support::engine_config({...}));
#pragma once

#include <memory>

#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/surface.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_factories.hpp"

namespace concurrency_support {

inline std::shared_ptr<mem0::AsyncMemory> elasticsearch_engine(const host::Value& config) {
  const vesk_memory::clients::_FactoryProviderStash stash =
      vesk_memory::clients::_install_elasticsearch_vector_factory_patch();
  std::shared_ptr<mem0::AsyncMemory> engine;
  try {
    engine = mem0::AsyncMemory::from_config(config, mem0::engine_surface_2x());
  } catch (...) {
    vesk_memory::clients::_restore_elasticsearch_vector_factory(stash);
    throw;
  }
  vesk_memory::clients::_restore_elasticsearch_vector_factory(stash);
  return engine;
}

}  // namespace concurrency_support
