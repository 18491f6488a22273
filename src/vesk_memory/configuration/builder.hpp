// MemoryManagerConfigBuilder: the fluent builder of MemoryManagerConfig.
//
//   MemoryManagerConfig config = MemoryManagerConfig::builder()
//                                    .memory_store.elasticsearch("localhost", 9200, "memories", 1536)
//                                    .embedding.register_(em_invoker)
//                                    .llm.register_(lm_invoker)
//                                    .build();
//
// The builder keeps a working core payload and working backend options. Section builders
// write into them through set_provider_config(), set_backend_option() and
// merge_backend_option(); each of these stores a copy, so a map the caller changes afterwards
// does not reach the builder, while live objects (invokers, components) stay the same objects.
// build() fills the required sections the host left unset from the environment and returns an
// independent configuration; the builder stays usable, and later calls never change a
// configuration already built.
// A builder moves (a helper may return one): the moved-to builder's section builders write into
// it; the moved-from one is used again only after a builder is moved into it. It is not
// copied: build() gives the independent configuration to start others from.
//
//   MemoryManagerConfigBuilder stack() {
//     MemoryManagerConfigBuilder b;
//     b.memory_store.register_("memory", ...);
//     return b;
//   }
#pragma once

#include <string>
#include <string_view>

#include "host/value.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/configuration/sections/sections.hpp"

namespace vesk_memory::builder {

class MemoryManagerConfigBuilder {
 public:
  // An empty core payload, the backend key "mem0" and the default backend options
  // {"version": "v1.1", "history_db_path": ":memory:", "disable_graph": true}.
  MemoryManagerConfigBuilder();
  MemoryManagerConfigBuilder(const MemoryManagerConfigBuilder&) = delete;
  MemoryManagerConfigBuilder& operator=(const MemoryManagerConfigBuilder&) = delete;
  // The section builders stay bound to their own root: only the working payload, backend key
  // and options move.
  MemoryManagerConfigBuilder(MemoryManagerConfigBuilder&& other) noexcept;
  MemoryManagerConfigBuilder& operator=(MemoryManagerConfigBuilder&& other) noexcept;

  // Stores the checked path (trimmed, "~" expanded; ":memory:" accepted) as the backend option
  // "history_db_path".
  // Throws the ValueErrors of validate_conversation_store_path(); nothing is stored then.
  MemoryManagerConfigBuilder& conversation_store_path(std::string_view conversation_store_path);

  // Fills the unset required sections from the environment, then returns a new copy of the
  // core payload (never the backend options).
  // Throws MemoryConfigurationError for a section name nothing reads (set_provider_config(
  // "memory_stor", ...): "memory_stor: unknown section (did you mean 'memory_store'?)"), before
  // the environment is read. Throws the environment reader's ValueError as is (sections filled before it stay filled,
  // later ones are not tried); ValueError "Missing required memory config sections: <keys>"
  // when a required section is still missing.
  host::Value build_config();

  // A new MemoryManagerConfig of build_config(), the backend key and the backend options.
  // Throws as build_config().
  MemoryManagerConfig build();

  // Replaces section `section` whole with {"provider": provider, "config": a copy of config}.
  // Validates nothing.
  MemoryManagerConfigBuilder& set_provider_config(std::string_view section, std::string_view provider,
                                                  host::Value config);
  // Replaces backend option `key` whole with a copy of `value`. Validates nothing.
  MemoryManagerConfigBuilder& set_backend_option(std::string_view key, host::Value value);
  // Deep-merges `value` into backend option `key` (an option that is absent or not a map counts
  // as an empty map) and stores a copy of the result.
  // Throws AttributeError when `value` is not a map; the option is unchanged then.
  MemoryManagerConfigBuilder& merge_backend_option(std::string_view key, const host::Value& value);

  // The section builders, one per concern; each returns this builder for chaining.
  MemoryManagerStoreBuilder memory_store;
  MemoryManagerEmbeddingBuilder embedding;
  MemoryManagerLLMBuilder llm;
  MemoryManagerRerankerBuilder reranker;
  MemoryManagerGuardrailBuilder guardrail;
  MemoryManagerKnowledgeGraphBuilder knowledge_graph;

 private:
  // Each unset required section, in order memory_store, embedding, llm, gets its default
  // settings from the environment; a set section's variables are never read.
  void _apply_default_sections_from_env();

  host::Value _config;
  std::string _backend_key;
  host::Value _backend_options;
};

static_assert(RootBuilderProtocol<MemoryManagerConfigBuilder>);

}  // namespace vesk_memory::builder
