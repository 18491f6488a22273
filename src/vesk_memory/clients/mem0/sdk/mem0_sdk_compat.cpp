/*
 * Installing runs the engine compatibility assertion and returns an installation with no holds, so
 * when the assertion passes there is nothing to put back later. The scoped type keeps one such
 * installation for its lifetime and clears it on release() or on destruction.
 */
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_compat.hpp"

namespace vesk_memory::clients {

// The source is left without holds, so a hold has one owner at a time.
SdkCompatInstallation::SdkCompatInstallation(SdkCompatInstallation&& other) noexcept
    : _holds(std::exchange(other._holds, {})) {}

SdkCompatInstallation& SdkCompatInstallation::operator=(SdkCompatInstallation&& other) noexcept {
  if (this != &other) _holds = std::exchange(other._holds, {});
  return *this;
}

std::vector<SdkCompatLayer> SdkCompatInstallation::layers() const {
  std::vector<SdkCompatLayer> layers;
  for (const Hold& hold : _holds) layers.push_back(hold.layer);
  return layers;
}

SdkCompatInstallation install_sdk_compat_patches(const host::Value&, std::optional<Mem0SDKCompatOptions>) {
  assert_mem0_sdk_patch_compatibility();
  return {};
}

void uninstall_sdk_compat_patches(SdkCompatInstallation& installation) { installation = {}; }

void uninstall_sdk_compat_patches() {}

ScopedSdkCompatPatches::ScopedSdkCompatPatches(const host::Value& config, std::optional<Mem0SDKCompatOptions> options)
    : _installation(install_sdk_compat_patches(config, options)) {}

ScopedSdkCompatPatches::~ScopedSdkCompatPatches() {
  // An exception leaving a destructor would end the process, so it is dropped here; a caller that
  // needs to see it calls release() itself.
  try {
    release();
  } catch (...) {
  }
}

void ScopedSdkCompatPatches::release() { uninstall_sdk_compat_patches(_installation); }

std::vector<SdkCompatLayer> installed_sdk_compat_layers() { return {}; }

std::optional<std::string> _extract_provider(const host::Value&, std::string_view) { return std::nullopt; }

}  // namespace vesk_memory::clients
