// The configuration builder's shared vocabulary: section and option keys, the provider names
// the builder treats specially, the builder's defaults, and the provider-name check.
//
//   payload[CONFIG_KEYS.llm] = host::Value::map({{"provider", PROVIDERS.vesk_inference}, ...});
//   std::string name = normalize_provider_name(raw, "memory store");   // trimmed, case kept
//   bool ssl = DEFAULTS.elasticsearch_use_ssl;                          // false
//
// Read section keys, provider names and defaults from the three const singletons instead of
// repeating the literals. Do not include directly; include
// "vesk_memory/configuration/shared.hpp".
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "host/value.hpp"
#include "vesk_memory/configuration/default_resolver.hpp"

namespace vesk_memory::builder {

// Keys of the payload's sections and of two backend options; each field defaults to its name.
struct ConfigKeys {
  std::string memory_store = "memory_store";
  std::string embedding = "embedding";
  std::string llm = "llm";
  std::string reranker = "reranker";
  // Kept among the backend options, not the sections.
  std::string knowledge_graph = "knowledge_graph";
  std::string memory_input_guardrail = "memory_input_guardrail";

  // The sections a configuration must hold before it is built: this record's memory_store,
  // embedding and llm, in that order.
  std::array<std::string, 3> required_sections() const { return {memory_store, embedding, llm}; }

  bool operator==(const ConfigKeys&) const = default;
};

// Provider names the builder handles specially. NOTE: not a list of allowed providers;
// normalize_provider_name() accepts any non-blank name.
struct ProviderNames {
  std::string elasticsearch = "elasticsearch";
  // A section served by a live invoker or LM component of the inference library.
  std::string vesk_inference = "vesk_inference";
  // The similarity reranker the library runs itself after searches, never the engine.
  std::string vesk_retrieval_similarity = "vesk_retrieval_similarity";
  std::string vesk_guardrail_phrase_matcher = "vesk_guardrail_phrase_matcher";
  std::string llm_reranker = "llm_reranker";
  std::string openai = "openai";

  bool operator==(const ProviderNames&) const = default;
};

// Defaults of the builder's section methods and of the components built from its options.
// The first four are the default resolver's constants, so builder and environment defaults
// always agree.
struct BuilderDefaults {
  std::string openai_embedder_model = std::string(default_resolver::DEFAULT_OPENAI_EMBEDDER_MODEL);
  bool elasticsearch_auto_create_index = default_resolver::DEFAULT_ELASTICSEARCH_AUTO_CREATE_INDEX;
  bool elasticsearch_use_ssl = default_resolver::DEFAULT_ELASTICSEARCH_USE_SSL;
  bool elasticsearch_verify_certs = default_resolver::DEFAULT_ELASTICSEARCH_VERIFY_CERTS;
  bool knowledge_graph_strict_mode = true;
  bool knowledge_graph_use_structured_output = false;
  int knowledge_graph_neo4j_max_connection_pool_size = 100;

  bool operator==(const BuilderDefaults&) const = default;
};

// The package's only instances; const, so no caller can alter them.
inline const BuilderDefaults DEFAULTS{};
inline const ConfigKeys CONFIG_KEYS{};
inline const ProviderNames PROVIDERS{};

// The conversation-store path that keeps the engine's history in memory, not in a file.
inline constexpr std::string_view IN_MEMORY_CONVERSATION_STORE_PATH = ":memory:";

// `provider` with surrounding whitespace removed (case and inner whitespace kept; the name is
// not compared with PROVIDERS).
// Throws ValueError "<section_label> provider must be provided" when `provider` is not text
// (null, a number, ...) or is blank.
std::string normalize_provider_name(const host::Value& provider, std::string_view section_label);

}  // namespace vesk_memory::builder
