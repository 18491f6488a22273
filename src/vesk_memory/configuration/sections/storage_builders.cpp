/*
 * Builds one settings map per call from the arguments of the memory-store and embedding calls and
 * hands it, with a section key and a provider name, to the root builder's set_provider_config.
 * File-local helpers shape the maps; the public methods choose key and provider and return what
 * the root returns, which is what lets calls chain. The checks made here run while the arguments
 * are being built, so a call they refuse never reaches the root. The builders keep only a
 * reference to the root, which must outlive them.
 */
#include "vesk_memory/configuration/sections/storage_builders.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "vesk_memory/configuration/builder.hpp"

namespace vesk_memory::builder {
namespace {

host::Value elasticsearch_store_config(std::string host, std::int64_t port,
                                       std::string collection_name,
                                       std::int64_t embedding_model_dims,
                                       const ElasticsearchOptions& options) {
  host::Value config = host::Value::map({{"host", std::move(host)},
                                         {"port", port},
                                         {"collection_name", std::move(collection_name)},
                                         {"embedding_model_dims", embedding_model_dims},
                                         {"auto_create_index", options.auto_create_index},
                                         {"use_ssl", options.use_ssl},
                                         {"verify_certs", options.verify_certs}});
  // Tests whether the option is set, not what it holds: a user of "" is still written, and a
  // password can appear without a user.
  if (options.user) config["user"] = *options.user;
  if (options.password) config["password"] = *options.password;
  return config;
}

host::Value openai_embedding_config(const EmbeddingOpenAIOptions& options) {
  host::Value config = host::Value::map({{"model", options.model}});
  // An unset key leaves the entry out instead of writing null, so the map then holds "model"
  // alone.
  if (options.api_key) config["api_key"] = *options.api_key;
  return config;
}

// Refuses any further keyword argument; an old "model" keyword gets its own hint.
void validate_register_kwargs(const host::Value::Map& kwargs) {
  if (kwargs.empty()) return;
  if (kwargs.contains("model")) {
    throw host::TypeError(
        "`embedding.register(..., model=...)` is no longer supported. Configure the model on "
        "the EM invoker itself, then pass that invoker to `embedding.register(em_invoker, "
        "embedding_dims=..., invoke_kwargs=...)`.");
  }
  // Names are gathered and sorted so the message does not depend on the map's own order: extras
  // "size" and "batch" are reported as "batch, size".
  std::vector<std::string> names;
  for (const auto& [name, value] : kwargs) names.push_back(name);
  std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
  std::string listed;
  for (const auto& name : names) {
    if (!listed.empty()) listed += ", ";
    listed += name;
  }
  throw host::TypeError("Unexpected keyword argument(s) for `embedding.register`: " + listed +
                        ". Supported keywords are: `embedding_dims`, `invoke_kwargs`.");
}

host::Value registered_embedding_config(const std::shared_ptr<vesk_inference::BaseEMInvoker>& em_invoker,
                                        const EmbeddingRegisterOptions& options) {
  // The missing invoker is reported before the unsupported keywords.
  if (!em_invoker) throw host::ValueError("em_invoker must be provided");
  validate_register_kwargs(options.extra);
  host::Value config = host::Value::map({{"em_invoker", em_invoker}});
  if (options.embedding_dims) config["embedding_dims"] = *options.embedding_dims;
  auto invoke_kwargs = detail::copy_optional_mapping(options.invoke_kwargs);
  // Two filters apply: the first covers the case where no map came back, the second drops an empty
  // one. Null and {} therefore both leave the key out, while {"batch_size": 8} is written. The
  // value moved is the local copy, so the caller's options keep theirs.
  if (invoke_kwargs && host::truthy(*invoke_kwargs)) config["invoke_kwargs"] = std::move(*invoke_kwargs);
  return config;
}

}  // namespace

MemoryManagerConfigBuilder& MemoryManagerStoreBuilder::elasticsearch(
    std::string host, std::int64_t port, std::string collection_name,
    std::int64_t embedding_model_dims, ElasticsearchOptions options) {
  return _root_builder.set_provider_config(
      CONFIG_KEYS.memory_store, PROVIDERS.elasticsearch,
      elasticsearch_store_config(std::move(host), port, std::move(collection_name),
                                 embedding_model_dims, options));
}

MemoryManagerConfigBuilder& MemoryManagerStoreBuilder::register_(const host::Value& provider,
                                                                 const host::Value& config) {
  // Kept as a statement of its own so that a bad provider is reported before a bad config. As two
  // arguments of the call below, C++ would leave their order unspecified.
  std::string name = normalize_provider_name(provider, "memory store");
  return _root_builder.set_provider_config(CONFIG_KEYS.memory_store, name,
                                           detail::copy_mapping(config));
}

MemoryManagerConfigBuilder& MemoryManagerEmbeddingBuilder::openai(EmbeddingOpenAIOptions options) {
  return _root_builder.set_provider_config(CONFIG_KEYS.embedding, PROVIDERS.openai,
                                           openai_embedding_config(options));
}

MemoryManagerConfigBuilder& MemoryManagerEmbeddingBuilder::register_(
    std::shared_ptr<vesk_inference::BaseEMInvoker> em_invoker, EmbeddingRegisterOptions options) {
  // The settings are built before set_provider_config is entered, so a null invoker or a refused
  // keyword leaves the embedding section as it was.
  return _root_builder.set_provider_config(CONFIG_KEYS.embedding, PROVIDERS.vesk_inference,
                                           registered_embedding_config(em_invoker, options));
}

}  // namespace vesk_memory::builder
