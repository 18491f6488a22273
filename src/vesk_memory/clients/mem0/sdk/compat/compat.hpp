// vesk_memory::clients (the engine compatibility layer): resolve_sdk_compat_config,
// install_sdk_compat_patches, uninstall_sdk_compat_patches, bind_sdk_compat_options and
// SdkCompatInstallation, what the engine client calls before it builds its engine;
// assert_mem0_sdk_patch_compatibility, the gate in front of the patches; and
// get_mem0_sdk_patch_manifest, the record of every patch. The layer's patch internals are not
// part of this surface.
//
//   #include "vesk_memory/clients/mem0/sdk/compat/compat.hpp"
//   auto [config, options] = vesk_memory::clients::resolve_sdk_compat_config(raw_config);
#pragma once

#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_manifest.hpp"
