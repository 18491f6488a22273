// The main-module layer: the add interceptor that applies a custom fact-extraction prompt
// (mem0_sdk_compat_prompt.hpp) and the nested metadata filter processing
// (mem0_sdk_compat_filters.hpp), each installed once the first install's options ask for it
// and put back together. Each serves only the engines whose client turned its switch on
// (mem0_sdk_compat_engine_options.hpp). Internal to the compatibility layer.
//
//   _Mem0MainPatchStash saved;
//   _install_mem0_main_patches(saved, options);      // again later: adds what is missing
//   _restore_mem0_main_add_and_metadata_filters(saved);
#pragma once

#include <optional>

#include "mem0/memory/main.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_config.hpp"

namespace vesk_memory::clients {

// The engine hooks in force before the patches; an empty one was not replaced.
struct _Mem0MainPatchStash {
  mem0::AsyncMemory::AddHook async_add;
  mem0::AsyncMemory::ProcessMetadataFiltersHook async_process_metadata_filters;
};

// Installs each patch `options` turns on that `stash` does not hold yet, recording in `stash`
// the hook it replaces. Nothing changes when both switches are off or both patches are held.
// When a patch fails, the ones this call installed are put back before the error propagates;
// the ones `stash` held before stay.
void _install_mem0_main_patches(_Mem0MainPatchStash& stash, const Mem0SDKCompatOptions& options);
// Puts back each recorded hook, add first.
void _restore_mem0_main_add_and_metadata_filters(const _Mem0MainPatchStash& stash);

}  // namespace vesk_memory::clients
