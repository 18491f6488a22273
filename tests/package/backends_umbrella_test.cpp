// The backends header alone gives the adapter contract, the engine adapter and the two resolver
// operations; this file includes nothing else of the library.
#include "vesk_memory/backends/backends.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

namespace backends_umbrella_test {
namespace {

using namespace vesk_memory;

TEST(BackendsHeader, DeclaresTheContractTheAdapterAndTheResolver) {
  static_assert(std::is_abstract_v<backends::BaseMemoryBackendAdapter>);
  static_assert(std::is_base_of_v<backends::BaseMemoryBackendAdapter, backends::Mem0BackendAdapter>);
  const backends::BaseMemoryBackendAdapter& (*resolve)(const builder::MemoryConfigInput&) =
      &backends::resolve_config_backend_adapter;
  std::unique_ptr<clients::BaseMemoryClient> (*build)(backends::ConfiguredClientArgs) =
      &backends::build_configured_memory_client;
  EXPECT_NE(resolve, nullptr);
  EXPECT_NE(build, nullptr);
}

}  // namespace
}  // namespace backends_umbrella_test
