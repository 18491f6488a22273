// The engine compatibility layer header alone gives the install and release of the patches,
// their gate and their manifest; this file includes nothing else of the library.
#include "vesk_memory/clients/mem0/sdk/compat/compat.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(ClientsMem0SdkCompatHeader, DeclaresTheInstallItsGateAndTheManifest) {
  using namespace vesk_memory::clients;
  static_assert(std::is_move_constructible_v<SdkCompatInstallation>);
  static_assert(!std::is_copy_constructible_v<SdkCompatInstallation>);
  static_assert(std::is_function_v<decltype(resolve_sdk_compat_config)>);
  static_assert(std::is_function_v<decltype(install_sdk_compat_patches)>);
  static_assert(std::is_function_v<decltype(bind_sdk_compat_options)>);
  static_assert(std::is_function_v<decltype(assert_mem0_sdk_patch_compatibility)>);
  EXPECT_FALSE(get_mem0_sdk_patch_manifest().empty());
}

}  // namespace
