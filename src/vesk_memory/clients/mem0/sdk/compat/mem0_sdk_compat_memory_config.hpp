// The relaxed section policy of the engine configuration: the "llm" and "embedder" sections
// accept every provider of two allow-lists ("vesk_inference" among them) and pass their
// "config" payload on untouched, so invoker and component objects reach the adapters as given.
// Internal to the compatibility layer.
//
//   _MemoryConfigPatchStash saved = _install_vesk_inference_memory_config_patch();
//   ... mem0::MemoryConfig::validate(native, surface) ...
//   _restore_memory_config_references(saved);
//
// Refusals (host::ValueError): "Unsupported LLM provider: <p>", "Unsupported embedding
// provider: <p>" ("None" when the section named no provider).
#pragma once

#include "mem0/configs/base.hpp"

namespace vesk_memory::clients {

// The section policy in force before the relaxed one replaced it.
struct _MemoryConfigPatchStash {
  mem0::MemoryConfigSectionPolicy section_policy;
};

// A new relaxed policy over copies of the allow-lists taken now.
mem0::MemoryConfigSectionPolicy _build_vesk_inference_memory_config_policy();
_MemoryConfigPatchStash _install_vesk_inference_memory_config_patch();
// Puts the recorded policy back, whatever stands there now.
void _restore_memory_config_references(const _MemoryConfigPatchStash& stash);

}  // namespace vesk_memory::clients
