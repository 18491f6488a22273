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

#include "host/value.hpp"
#include "vesk_inference/base_em_invoker.hpp"
#include "vesk_memory/configuration/sections/common.hpp"
#include "vesk_memory/configuration/shared/vocabulary.hpp"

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

// Writes section "memory_store".
class MemoryManagerStoreBuilder {
 public:
  explicit MemoryManagerStoreBuilder(MemoryManagerConfigBuilder& root_builder)
      : _root_builder(root_builder) {}

  // Provider "elasticsearch" with the settings, in this order: "host", "port",
  // "collection_name", "embedding_model_dims", "auto_create_index", "use_ssl", "verify_certs",
  // then "user" and "password", each only when given. Nothing is validated.
  MemoryManagerConfigBuilder& elasticsearch(std::string host, std::int64_t port,
                                            std::string collection_name,
                                            std::int64_t embedding_model_dims,
                                            ElasticsearchOptions options = {});

  // Any provider (trimmed, case kept) with a copy of `config` (a map; null gives an empty map).
  // Throws ValueError "memory store provider must be provided" when `provider` is not text or
  // is blank, TypeError when `config` is neither null nor a map.
  MemoryManagerConfigBuilder& register_(const host::Value& provider,
                                        const host::Value& config = host::Value());

 private:
  MemoryManagerConfigBuilder& _root_builder;
};

// Writes section "embedding".
class MemoryManagerEmbeddingBuilder {
 public:
  explicit MemoryManagerEmbeddingBuilder(MemoryManagerConfigBuilder& root_builder)
      : _root_builder(root_builder) {}

  // Provider "openai" with "model", then "api_key" when given. Nothing is validated.
  MemoryManagerConfigBuilder& openai(EmbeddingOpenAIOptions options = {});

  // Provider "vesk_inference" with "em_invoker" (the very object), then "embedding_dims" and
  // "invoke_kwargs" (a copy) when set and, for the kwargs, non-empty.
  // Throws, testing in this order:
  //   ValueError "em_invoker must be provided" for a null invoker;
  //   TypeError "`embedding.register(..., model=...)` is no longer supported. ..." when
  //       options.extra holds "model", whatever else it holds;
  //   TypeError "Unexpected keyword argument(s) for `embedding.register`: <sorted names>.
  //       Supported keywords are: `embedding_dims`, `invoke_kwargs`." for any other extra;
  //   TypeError when invoke_kwargs is neither null nor a map.
  MemoryManagerConfigBuilder& register_(std::shared_ptr<vesk_inference::BaseEMInvoker> em_invoker,
                                        EmbeddingRegisterOptions options = {});

 private:
  MemoryManagerConfigBuilder& _root_builder;
};

}  // namespace vesk_memory::builder
