// The memory-manager builder header alone gives the configuration object, its builder and the
// graph-store record; this file includes nothing else of the library.
#include "vesk_memory/builder/memory_manager/memory_manager.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(BuilderMemoryManagerHeader, DeclaresTheConfigurationTypes) {
  using namespace vesk_memory::builder;
  static_assert(std::is_class_v<MemoryManagerConfig>);
  static_assert(std::is_default_constructible_v<MemoryManagerConfigBuilder>);
  static_assert(std::is_class_v<Neo4jGraphStoreConfig>);
}

}  // namespace
