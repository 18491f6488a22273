// The factory provider overrides: the store provider "elasticsearch" builds ElasticsearchDB,
// and the provider "vesk_inference" of the language-model and embedder factories builds the
// inference-library adapters. Each override records the entry it replaced and its restore
// puts exactly that back (the entry, a present null, or no entry). Also the install and
// restore of the whole inference-library layer (factory entries, relaxed configuration policy,
// embedder create override). Internal to the compatibility layer.
//
//   _FactoryProviderStash saved = _install_elasticsearch_vector_factory_patch();
//   _restore_elasticsearch_vector_factory(saved);
//   _VeskInferencePatchStash layer = _install_vesk_inference_patches();
//   _restore_vesk_inference_patches(layer);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/value.hpp"
#include "mem0/utils/factory.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_memory_config.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_patch_points.hpp"

namespace vesk_memory::clients {

inline constexpr const char* ELASTICSEARCH_VECTOR_CLASS =
    "vesk_memory.clients.mem0.sdk.mem0_sdk_elasticsearch.ElasticsearchDB";

// One provider entry as it was before an override.
struct _FactoryProviderStash {
  bool had_key = false;
  host::Value previous;  // null when the key was absent (had_key tells it from a present null)

  bool operator==(const _FactoryProviderStash&) const = default;
};

// What the inference-library layer replaced; an unset field was not (or is no longer) patched.
struct _VeskInferencePatchStash {
  std::optional<_FactoryProviderStash> llm_provider;
  std::optional<_FactoryProviderStash> embedder_provider;
  std::optional<_MemoryConfigPatchStash> memory_config;
  mem0::EmbedderFactory::CreateFn embedder_create;  // empty when not replaced
};

_FactoryProviderStash _capture_factory_provider_stash(detail::EngineFactory factory, std::string_view provider_key);
_FactoryProviderStash _install_factory_provider_override(detail::EngineFactory factory, std::string provider_key,
                                                         host::Value provider_value);
void _restore_mem0_factory_provider_entry(detail::EngineFactory factory, std::string_view provider_key,
                                          const _FactoryProviderStash& stash);

// Registers ElasticsearchDB under ELASTICSEARCH_VECTOR_CLASS and points "elasticsearch" at it.
_FactoryProviderStash _install_elasticsearch_vector_factory_patch();
void _restore_elasticsearch_vector_factory(const _FactoryProviderStash& stash);

// The language-model entry (the pair [class path, configuration class]) first, then the
// embedder entry (the class path); both adapter classes are registered first.
std::pair<_FactoryProviderStash, _FactoryProviderStash> _install_vesk_inference_factory_patches();
void _restore_vesk_inference_llm_factory(const _FactoryProviderStash& stash);
void _restore_vesk_inference_embedder_factory(const _FactoryProviderStash& stash);

// Factory entries, relaxed configuration policy, embedder create, in this order. When a step
// fails, the steps done before it are put back and the error propagates.
_VeskInferencePatchStash _install_vesk_inference_patches();
// Restores each set field in install order. A restore that fails propagates; the fields are
// not cleared either way.
void _restore_vesk_inference_patches(const _VeskInferencePatchStash& stash);

}  // namespace vesk_memory::clients
