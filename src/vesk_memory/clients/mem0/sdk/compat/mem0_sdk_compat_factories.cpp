/*
 * Redirects entries in the engine's provider tables to this library's classes and keeps what is
 * needed to undo that. Each override goes through one capture, set and restore path, which hands
 * the caller a stash of the earlier entry; nothing is remembered here, so losing the stash loses
 * the way back. The inference layer combines two such entries with the configuration policy and
 * the embedder create override, and unwinds itself when a step fails. Restores touch the tables
 * only: class registrations stay in place.
 */
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_factories.hpp"

#include <exception>

#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_embedder_create.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_embedding.hpp"

namespace vesk_memory::clients {
namespace {

constexpr std::string_view ELASTICSEARCH_PROVIDER = "elasticsearch";

// The cast to the base pointer gives the factory the return type that the engine's store class
// expects.
void register_elasticsearch_vector_class() {
  mem0::register_class(ELASTICSEARCH_VECTOR_CLASS, mem0::VectorStoreClass([](const host::Value& options) {
                         return std::static_pointer_cast<mem0::VectorStoreBase>(ElasticsearchDB::from_options(options));
                       }));
}

}  // namespace

// Keeps three cases apart: no entry gives had_key false, a present null gives had_key true with a
// null value, and anything else gives had_key true with that value.
_FactoryProviderStash _capture_factory_provider_stash(detail::EngineFactory factory, std::string_view provider_key) {
  std::optional<host::Value> entry = detail::engine_patch_points().provider_entry(factory, provider_key);
  if (!entry) return {};
  return {true, std::move(*entry)};
}

_FactoryProviderStash _install_factory_provider_override(detail::EngineFactory factory, std::string provider_key,
                                                         host::Value provider_value) {
  // Captured before the set, which overwrites the entry, and before provider_key is moved from.
  _FactoryProviderStash stash = _capture_factory_provider_stash(factory, provider_key);
  detail::engine_patch_points().set_provider_entry(factory, std::move(provider_key), std::move(provider_value));
  return stash;
}

void _restore_mem0_factory_provider_entry(detail::EngineFactory factory, std::string_view provider_key,
                                          const _FactoryProviderStash& stash) {
  detail::EnginePatchPoints& points = detail::engine_patch_points();
  if (stash.had_key) {
    points.set_provider_entry(factory, std::string(provider_key), stash.previous);
  } else {
    // The key was absent before, so it is erased; writing the stash's null instead would leave an
    // entry that was never there.
    points.erase_provider_entry(factory, provider_key);
  }
}

_FactoryProviderStash _install_elasticsearch_vector_factory_patch() {
  // Registered before the entry names it, so the table never points to a class path that cannot be
  // loaded yet.
  register_elasticsearch_vector_class();
  return _install_factory_provider_override(detail::EngineFactory::vector_store, std::string(ELASTICSEARCH_PROVIDER),
                                            ELASTICSEARCH_VECTOR_CLASS);
}

void _restore_elasticsearch_vector_factory(const _FactoryProviderStash& stash) {
  _restore_mem0_factory_provider_entry(detail::EngineFactory::vector_store, ELASTICSEARCH_PROVIDER, stash);
}

std::pair<_FactoryProviderStash, _FactoryProviderStash> _install_vesk_inference_factory_patches() {
  register_vesk_inference_llm_class();
  register_vesk_inference_embedder_class();
  // This entry is a pair, because the language-model factory is also given the configuration
  // class; the embedder entry below is the class path alone.
  _FactoryProviderStash llm = _install_factory_provider_override(
      detail::EngineFactory::llm, std::string(VESK_INFERENCE_PROVIDER),
      host::Value::list({VESK_INFERENCE_LLM_CLASS_PATH, host::Value(vesk_inference_llm_config_class())}));
  try {
    _FactoryProviderStash embedder = _install_factory_provider_override(
        detail::EngineFactory::embedder, std::string(VESK_INFERENCE_PROVIDER), VESK_INFERENCE_EMBEDDER_CLASS_PATH);
    return {std::move(llm), std::move(embedder)};
  } catch (...) {
    // Left in place, the language-model entry would be taken for the engine's own by the
    // next install and put back as such.
    _restore_vesk_inference_llm_factory(llm);
    throw;
  }
}

void _restore_vesk_inference_llm_factory(const _FactoryProviderStash& stash) {
  _restore_mem0_factory_provider_entry(detail::EngineFactory::llm, VESK_INFERENCE_PROVIDER, stash);
}

void _restore_vesk_inference_embedder_factory(const _FactoryProviderStash& stash) {
  _restore_mem0_factory_provider_entry(detail::EngineFactory::embedder, VESK_INFERENCE_PROVIDER, stash);
}

_VeskInferencePatchStash _install_vesk_inference_patches() {
  // Filled step by step, so at any failure it names just the steps that are done. If the embedder
  // create step throws, both entries and the memory configuration are set and get restored, while
  // the empty create function is skipped.
  _VeskInferencePatchStash stash;
  try {
    // Both entries or neither: when this call throws, it has already put the language-model entry
    // back, and the stash is still empty.
    auto [llm, embedder] = _install_vesk_inference_factory_patches();
    stash.llm_provider = std::move(llm);
    stash.embedder_provider = std::move(embedder);
    stash.memory_config = _install_vesk_inference_memory_config_patch();
    stash.embedder_create = _install_vesk_inference_embedder_factory_create_patch();
    return stash;
  } catch (...) {
    // What this layer changed so far goes back now: the layer is not recorded, so nothing
    // else would ever put it back.
    const std::exception_ptr error = std::current_exception();
    // The error was saved above because a failing restore raises a second one, which must not
    // replace it.
    try {
      _restore_vesk_inference_patches(stash);
    } catch (...) {
      // The install's own error is the one the caller needs.
    }
    std::rethrow_exception(error);
  }
}

// Works through the fields without clearing them, so the stash cannot tell how far a restore got.
// When one step throws, the fields after it stay patched.
void _restore_vesk_inference_patches(const _VeskInferencePatchStash& stash) {
  if (stash.llm_provider) _restore_vesk_inference_llm_factory(*stash.llm_provider);
  if (stash.embedder_provider) _restore_vesk_inference_embedder_factory(*stash.embedder_provider);
  if (stash.memory_config) _restore_memory_config_references(*stash.memory_config);
  // A create function has no optional around it; being empty is what marks it as not replaced, and
  // setting an empty one would leave the engine without a create function.
  if (stash.embedder_create) _restore_embedder_factory_create(stash.embedder_create);
}

}  // namespace vesk_memory::clients
