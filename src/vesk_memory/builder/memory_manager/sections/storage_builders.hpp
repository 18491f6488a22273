// The storage side's section builders: the memory store (section "memory_store") and the
// embedding model (section "embedding"). Reached as the configuration builder's `memory_store`
// and `embedding` attributes.
//
//   builder.memory_store.elasticsearch("localhost", 9200, "memories", 1536, {.use_ssl = true})
//       .embedding.register_(em_invoker, {.embedding_dims = 1536});
//
// Every call replaces its whole section: the last call for a section wins, and nothing of an
// earlier call survives. Live objects (the embedding invoker) are stored as the same objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/value.hpp"
#include "vesk_inference/base_em_invoker.hpp"
#include "vesk_memory/builder/memory_manager/sections/common.hpp"
#include "vesk_memory/builder/memory_manager/shared/vocabulary.hpp"

namespace vesk_memory::builder {

// Optional settings of MemoryManagerStoreBuilder::elasticsearch().
struct ElasticsearchOptions {
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool auto_create_index = DEFAULTS.elasticsearch_auto_create_index;
  bool use_ssl = DEFAULTS.elasticsearch_use_ssl;
  bool verify_certs = DEFAULTS.elasticsearch_verify_certs;
};

// Optional settings of MemoryManagerEmbeddingBuilder::openai().
struct EmbeddingOpenAIOptions {
  std::string model = DEFAULTS.openai_embedder_model;
  std::optional<std::string> api_key;
};

// Optional settings of MemoryManagerEmbeddingBuilder::register_().
struct EmbeddingRegisterOptions {
  // Written when set, 0 included.
  std::optional<std::int64_t> embedding_dims;
  // A map of arguments forwarded to the invoker, or null; written only when non-empty.
  host::Value invoke_kwargs;
  // Further keyword arguments by name. No further keyword is supported: register_() refuses
  // any, naming them, so callers moving from the older "model" keyword learn where it went.
  host::Value::Map extra;
};

namespace detail {

host::Value elasticsearch_store_config(std::string host, std::int64_t port,
                                       std::string collection_name,
                                       std::int64_t embedding_model_dims,
                                       const ElasticsearchOptions& options);
host::Value openai_embedding_config(const EmbeddingOpenAIOptions& options);
host::Value registered_embedding_config(const std::shared_ptr<vesk_inference::BaseEMInvoker>& em_invoker,
                                        const EmbeddingRegisterOptions& options);

// Throws TypeError for any further keyword argument (see MemoryManagerEmbeddingBuilder).
void validate_register_kwargs(const host::Value::Map& kwargs);

}  // namespace detail

// Writes section "memory_store". `Root` models RootBuilderProtocol.
template <class Root>
class MemoryManagerStoreBuilder {
 public:
  explicit MemoryManagerStoreBuilder(Root& root_builder) : _root_builder(root_builder) {}

  // Provider "elasticsearch" with the settings, in this order: "host", "port",
  // "collection_name", "embedding_model_dims", "auto_create_index", "use_ssl", "verify_certs",
  // then "user" and "password", each only when given. Nothing is validated.
  Root& elasticsearch(std::string host, std::int64_t port, std::string collection_name,
                      std::int64_t embedding_model_dims, ElasticsearchOptions options = {}) {
    return _root_builder.set_provider_config(
        CONFIG_KEYS.memory_store, PROVIDERS.elasticsearch,
        detail::elasticsearch_store_config(std::move(host), port, std::move(collection_name),
                                           embedding_model_dims, options));
  }

  // Any provider (trimmed, case kept) with a copy of `config` (a map; null gives an empty map).
  // Throws ValueError "memory store provider must be provided" when `provider` is not text or
  // is blank, TypeError when `config` is neither null nor a map.
  Root& register_(const host::Value& provider, const host::Value& config = host::Value()) {
    std::string name = normalize_provider_name(provider, "memory store");
    return _root_builder.set_provider_config(CONFIG_KEYS.memory_store, name,
                                             detail::copy_mapping(config));
  }

 private:
  Root& _root_builder;
};

// Writes section "embedding". `Root` models RootBuilderProtocol.
template <class Root>
class MemoryManagerEmbeddingBuilder {
 public:
  explicit MemoryManagerEmbeddingBuilder(Root& root_builder) : _root_builder(root_builder) {}

  // Provider "openai" with "model", then "api_key" when given. Nothing is validated.
  Root& openai(EmbeddingOpenAIOptions options = {}) {
    return _root_builder.set_provider_config(CONFIG_KEYS.embedding, PROVIDERS.openai,
                                             detail::openai_embedding_config(options));
  }

  // Provider "vesk_inference" with "em_invoker" (the very object), then "embedding_dims" and
  // "invoke_kwargs" (a copy) when set and, for the kwargs, non-empty.
  // Throws, testing in this order:
  //   ValueError "em_invoker must be provided" for a null invoker;
  //   TypeError "`embedding.register(..., model=...)` is no longer supported. ..." when
  //       options.extra holds "model", whatever else it holds;
  //   TypeError "Unexpected keyword argument(s) for `embedding.register`: <sorted names>.
  //       Supported keywords are: `embedding_dims`, `invoke_kwargs`." for any other extra;
  //   TypeError when invoke_kwargs is neither null nor a map.
  Root& register_(std::shared_ptr<vesk_inference::BaseEMInvoker> em_invoker,
                  EmbeddingRegisterOptions options = {}) {
    return _root_builder.set_provider_config(
        CONFIG_KEYS.embedding, PROVIDERS.vesk_inference,
        detail::registered_embedding_config(em_invoker, options));
  }

 private:
  Root& _root_builder;
};

}  // namespace vesk_memory::builder
