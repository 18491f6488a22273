/*
 * Wraps the engine's embedder create function so that one provider name takes its own road and
 * every other name is forwarded to the function that was replaced. On its own road the factory
 * entry is looked up, the class path in it is loaded, and the payload is turned into a
 * configuration object that the class is called with. The install returns the replaced function,
 * and the caller has to keep it, since the restore has no other source for it.
 */
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_embedder_create.hpp"

#include <string>
#include <utility>
#include <variant>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "mem0/configs/embeddings.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_patch_points.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_embedding.hpp"

namespace vesk_memory::clients {
namespace {

// The standard settings of another embedder configuration, as keyword arguments.
host::Value::Map standard_settings(const mem0::BaseEmbedderConfig& config) {
  // Unset fields are left out instead of being passed as null, so from_kwargs sees them as not
  // given.
  host::Value::Map settings;
  if (config.model) settings.insert_or_assign("model", *config.model);
  if (config.api_key) settings.insert_or_assign("api_key", *config.api_key);
  if (config.embedding_dims) settings.insert_or_assign("embedding_dims", *config.embedding_dims);
  if (config.openai_base_url) settings.insert_or_assign("openai_base_url", *config.openai_base_url);
  return settings;
}

// A list of [key, value] pairs as a mapping, the way a dictionary is built from pairs.
host::Value::Map settings_from_pairs(const host::Value::List& pairs) {
  // On a repeated key the last pair wins: [["model", "a"], ["model", "b"]] gives model "b".
  host::Value::Map settings;
  for (const host::Value& pair : pairs) {
    // The shape is checked before either element is read, so a one-element pair or a non-text key
    // ends in the TypeError.
    if (!pair.is_list() || pair.size() != 2 || !pair.at(0).is_string()) {
      throw host::in_own_words(host::TypeError("Embedder config must be a mapping or a configuration"));
    }
    settings.insert_or_assign(pair.at(0).as_string(), pair.at(1));
  }
  return settings;
}

std::shared_ptr<mem0::BaseEmbedderConfig> embedder_config_of(const host::Value& config) {
  if (config.is_map()) return VeskInferenceEmbedderConfig::from_kwargs(config.as_map());
  // Tried before the base type so that this library's own configuration is passed on as the same
  // object, with whatever it carries beyond the four standard settings.
  if (auto own = config.as_object<VeskInferenceEmbedderConfig>()) return own;
  if (auto other = config.as_object<mem0::BaseEmbedderConfig>()) {
    return VeskInferenceEmbedderConfig::from_kwargs(standard_settings(*other));
  }
  if (config.is_list()) return VeskInferenceEmbedderConfig::from_kwargs(settings_from_pairs(config.as_list()));
  throw host::in_own_words(host::TypeError("Embedder config must be a mapping or a configuration"));
}

}  // namespace

std::shared_ptr<mem0::EmbeddingBase> _vesk_inference_embedder_create(const mem0::EmbedderFactory::CreateFn& original_create,
                                                                     std::string_view provider_name,
                                                                     const host::Value& config,
                                                                     const host::Value& vector_config) {
  if (provider_name != VESK_INFERENCE_PROVIDER) return original_create(provider_name, config, vector_config);

  // Looked up on each call, not at install, so an entry changed in between takes effect on the
  // next create.
  const std::optional<host::Value> class_type =
      detail::engine_patch_points().provider_entry(detail::EngineFactory::embedder, provider_name);
  if (!class_type || !class_type->is_string() || class_type->as_string().empty()) {
    throw host::in_own_words(host::ValueError("Unsupported Embedder provider: " + std::string(provider_name)));
  }
  const mem0::EngineClass loaded = mem0::load_class(class_type->as_string());
  // The registry can hold classes of other kinds; get_if gives null for those, and the call is
  // refused before anything is built.
  const auto* embedder_class = std::get_if<mem0::EmbedderClass>(&loaded);
  if (embedder_class == nullptr) throw host::in_own_words(host::TypeError("'" + class_type->as_string() + "' is not a embedder class"));
  return (*embedder_class)(embedder_config_of(config));
}

mem0::EmbedderFactory::CreateFn _install_vesk_inference_embedder_factory_create_patch() {
  detail::EnginePatchPoints& points = detail::engine_patch_points();
  // Must be read before the replacement is set: read afterwards, it would be the wrapper itself,
  // and forwarding another provider would never end.
  mem0::EmbedderFactory::CreateFn original_create = points.embedder_create();
  points.set_embedder_create([original_create](std::string_view provider_name, const host::Value& config,
                                               const host::Value& vector_config) {
    return _vesk_inference_embedder_create(original_create, provider_name, config, vector_config);
  });
  return original_create;
}

// Sets the given function whatever is in force now, so stacked installs have to be undone in
// reverse order. If B was installed over A, putting back what A replaced drops B as well.
void _restore_embedder_factory_create(mem0::EmbedderFactory::CreateFn original_create) {
  detail::engine_patch_points().set_embedder_create(std::move(original_create));
}

}  // namespace vesk_memory::clients
