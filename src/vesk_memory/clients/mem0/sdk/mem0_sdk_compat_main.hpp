// The main-module layer: the add interceptor that applies a custom fact-extraction prompt
// (mem0_sdk_compat_prompt.hpp) and the nested metadata filter processing
// (mem0_sdk_compat_filters.hpp), installed as the options ask and put back as one. Internal to
// the compatibility layer.
//
//   std::optional<_Mem0MainPatchStash> saved = _install_mem0_main_patches(options);
//   if (saved) _restore_mem0_main_add_and_metadata_filters(*saved);
#pragma once

#include <optional>

#include "mem0/memory/main.hpp"
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_compat_config.hpp"

namespace vesk_memory::clients {

// The engine hooks in force before the patches; an empty one was not replaced.
struct _Mem0MainPatchStash {
  mem0::AsyncMemory::AddHook async_add;
  mem0::AsyncMemory::ProcessMetadataFiltersHook async_process_metadata_filters;
};

// Nothing (and no change) when both switches are off. When the second patch fails, the first
// is put back before the error propagates.
std::optional<_Mem0MainPatchStash> _install_mem0_main_patches(const Mem0SDKCompatOptions& options);
// Puts back each recorded hook, add first.
void _restore_mem0_main_add_and_metadata_filters(const _Mem0MainPatchStash& stash);

}  // namespace vesk_memory::clients
