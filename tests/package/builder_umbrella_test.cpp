// The builder header alone gives the whole configuration API: both client factories, the
// configuration object, its builder and the graph-store record. This file includes nothing else
// of the library.
#include "vesk_memory/builder/builder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace builder_umbrella_test {
namespace {

using namespace vesk_memory;

TEST(BuilderHeader, DeclaresTheFactoriesAndTheConfigurationTypes) {
  static_assert(std::is_class_v<builder::MemoryManagerConfig>);
  static_assert(std::is_class_v<builder::MemoryManagerConfigBuilder>);
  static_assert(std::is_class_v<builder::Neo4jGraphStoreConfig>);
  std::shared_ptr<clients::BaseMemoryClient> (*from_env)(std::optional<std::string>, std::optional<std::string>,
                                                         std::optional<std::string>, builder::MemoryConfigInput) =
      &builder::build_from_env;
  std::shared_ptr<clients::BaseMemoryClient> (*by_name)(std::string_view, builder::MemoryClientArgs) =
      &builder::build_memory_client;
  EXPECT_NE(from_env, nullptr);
  EXPECT_NE(by_name, nullptr);
}

}  // namespace
}  // namespace builder_umbrella_test
