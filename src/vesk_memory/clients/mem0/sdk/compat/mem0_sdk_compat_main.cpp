/*
 * Installs and removes the two hooks on the engine's main module, the add wrapper and the filter
 * processing, as one unit. The caller's stash is both the record of the replaced hooks and the
 * sign of which patches are already in place. An install works on a local stash first and copies
 * into the caller's only on success.
 */
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_main.hpp"

#include <exception>

#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_filters.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_patch_points.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_prompt.hpp"

namespace vesk_memory::clients {

void _install_mem0_main_patches(_Mem0MainPatchStash& stash, const Mem0SDKCompatOptions& options) {
  _Mem0MainPatchStash added;
  try {
    // The stash check keeps a second install from wrapping the wrapper and recording it as the
    // hook to restore.
    if (options.enable_custom_fact_extraction_prompt && !stash.async_add) {
      _patch_mem0_main_custom_fact_extraction_add(added);
    }
    if (options.enable_nested_metadata_filters && !stash.async_process_metadata_filters) {
      _patch_mem0_main_nested_metadata_filters(added);
    }
  } catch (...) {
    // An unrecorded wrapper would be captured as the engine's own add by the next install.
    const std::exception_ptr error = std::current_exception();
    try {
      _restore_mem0_main_add_and_metadata_filters(added);
    } catch (...) {
      // The install's own error is the one the caller needs.
    }
    std::rethrow_exception(error);
  }
  // Moved one by one, so a patch not installed by this call cannot blank a hook recorded earlier.
  if (added.async_add) stash.async_add = std::move(added.async_add);
  if (added.async_process_metadata_filters) {
    stash.async_process_metadata_filters = std::move(added.async_process_metadata_filters);
  }
}

// The stash is not emptied here, so a later install needs a fresh one; with the old one it would
// take both patches as still in place.
void _restore_mem0_main_add_and_metadata_filters(const _Mem0MainPatchStash& stash) {
  detail::EnginePatchPoints& points = detail::engine_patch_points();
  if (stash.async_add) points.set_add_hook(stash.async_add);
  if (stash.async_process_metadata_filters) points.set_process_metadata_filters_hook(stash.async_process_metadata_filters);
}

}  // namespace vesk_memory::clients
