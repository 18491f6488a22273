/*
 * Swaps the engine's section policy for one that checks only the provider name against an
 * allow-list and leaves the configuration payload alone. Installing returns the former policy as a
 * stash, which the caller must keep and hand to the restore function.
 */
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_memory_config.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_patch_points.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_embedding.hpp"

namespace vesk_memory::clients {
namespace {

mem0::SectionConfigValidator allow_list_validator(std::vector<std::string> allowed, std::string message_prefix) {
  // Copies of the validator share this one constant list instead of each duplicating it.
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(allowed));
  return [shared, message_prefix = std::move(message_prefix)](const std::optional<std::string>& provider,
                                                              const host::Value& config) {
    if (provider && std::find(shared->begin(), shared->end(), *provider) != shared->end()) return config;
    // A section without a provider is refused as well; it does not fall back to a default.
    throw host::in_own_words(host::ValueError(message_prefix + (provider ? *provider : std::string("None"))));
  };
}

}  // namespace

mem0::MemoryConfigSectionPolicy _build_vesk_inference_memory_config_policy() {
  // Copies: a later change of either source list does not reach a policy already built.
  return {allow_list_validator(vesk_inference_supported_llm_providers(), "Unsupported LLM provider: "),
          allow_list_validator(vesk_inference_aware_embedder_providers(), "Unsupported embedding provider: ")};
}

_MemoryConfigPatchStash _install_vesk_inference_memory_config_patch() {
  detail::EnginePatchPoints& points = detail::engine_patch_points();
  // Built before the engine is touched, so a failure while copying the lists leaves the policy in
  // force.
  mem0::MemoryConfigSectionPolicy relaxed = _build_vesk_inference_memory_config_policy();
  // Must be read before the next line, or the stash would hold the relaxed policy and restoring
  // would change nothing.
  _MemoryConfigPatchStash stash{points.section_policy()};
  points.set_section_policy(std::move(relaxed));
  return stash;
}

void _restore_memory_config_references(const _MemoryConfigPatchStash& stash) {
  detail::engine_patch_points().set_section_policy(stash.section_policy);
}

}  // namespace vesk_memory::clients
