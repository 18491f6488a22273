// The knowledge graph's section builders, reached as the configuration builder's
// `knowledge_graph`: they write the backend option "knowledge_graph", made of "text_to_graph"
// (how memory text becomes graph nodes and relationships) and "graph_data_store" (the Neo4j
// database the graph lives in).
//
//   builder.knowledge_graph.enable(lm_invoker, {.uri = uri, .user = "neo4j", .password = pw});
//   builder.knowledge_graph.text_to_graph.register_(
//       lm_invoker, {.allowed_nodes = std::vector<std::string>{"Person"}});
//   builder.knowledge_graph.graph_data_store.neo4j(uri, "neo4j", pw, {.max_connection_pool_size = 20});
//
// Every write deep-merges into the option: a write replaces only the keys it writes, so
// text-to-graph writes and neo4j() never touch each other's sub-section and may come in any
// order. The "lm_invoker" is stored as the very object.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/value.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_memory/configuration/knowledge_graph.hpp"
#include "vesk_memory/configuration/sections/common.hpp"
#include "vesk_memory/configuration/shared/vocabulary.hpp"

namespace vesk_memory::builder {

// Allowed relationship constraints: labels, or (source, relationship, target) triples.
using AllowedRelationships =
    std::variant<std::vector<std::string>, std::vector<std::array<std::string, 3>>>;

// Optional settings of MemoryManagerKnowledgeGraphTextToGraphBuilder::register_().
struct TextToGraphRegisterOptions {
  // Provider-qualified model identifier.
  std::optional<std::string> model_id;
  // Model credentials: text or a map; null when none.
  host::Value credentials;
  // Model run-time settings: a map, or null.
  host::Value config;
  std::optional<std::vector<std::string>> allowed_nodes;
  std::optional<AllowedRelationships> allowed_relationships;
  bool strict_mode = DEFAULTS.knowledge_graph_strict_mode;
  bool use_structured_output = DEFAULTS.knowledge_graph_use_structured_output;
};

// Optional settings of MemoryManagerKnowledgeGraphTextToGraphBuilder::openai().
struct TextToGraphOpenAIOptions {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::vector<std::string>> allowed_nodes;
  std::optional<AllowedRelationships> allowed_relationships;
  bool strict_mode = DEFAULTS.knowledge_graph_strict_mode;
  bool use_structured_output = DEFAULTS.knowledge_graph_use_structured_output;
};

// Optional settings of MemoryManagerKnowledgeGraphDataStoreBuilder::neo4j().
struct Neo4jOptions {
  int max_connection_pool_size = DEFAULTS.knowledge_graph_neo4j_max_connection_pool_size;
};

// Writes "knowledge_graph"."text_to_graph".
class MemoryManagerKnowledgeGraphTextToGraphBuilder {
 public:
  explicit MemoryManagerKnowledgeGraphTextToGraphBuilder(MemoryManagerConfigBuilder& root_builder)
      : _root_builder(root_builder) {}

  // Writes "lm_invoker", "strict_mode", "use_structured_output", then "model_id",
  // "credentials", "config" (a copy), "allowed_nodes" and "allowed_relationships" (copies),
  // each only when set. Earlier keys it does not write stay.
  // Throws ValueError "lm_invoker must be provided" for a null invoker, TypeError when
  // options.config is neither null nor a map.
  MemoryManagerConfigBuilder& register_(std::shared_ptr<vesk_inference::BaseLMInvoker> lm_invoker,
                                        TextToGraphRegisterOptions options = {});

  // Builds a new OpenAILMInvoker (model_name = model_id; api_key and base_url when set) and
  // writes it as "lm_invoker" with "strict_mode", "use_structured_output" and, when set, the
  // allowed nodes and relationships. No "model_id": the invoker carries the model.
  // Errors of the invoker's construction pass through and nothing is written.
  MemoryManagerConfigBuilder& openai(std::string model_id, TextToGraphOpenAIOptions options = {});

 private:
  MemoryManagerConfigBuilder& _merge_knowledge_graph_payload(host::Value payload);

  MemoryManagerConfigBuilder& _root_builder;
};

// Writes "knowledge_graph"."graph_data_store".
class MemoryManagerKnowledgeGraphDataStoreBuilder {
 public:
  explicit MemoryManagerKnowledgeGraphDataStoreBuilder(MemoryManagerConfigBuilder& root_builder)
      : _root_builder(root_builder) {}

  // Writes {"provider": "neo4j", "config": {"uri", "user", "password",
  // "max_connection_pool_size"}}, values unchanged and unvalidated. Other keys a host put into
  // the sub-section stay.
  MemoryManagerConfigBuilder& neo4j(std::string uri, std::string user, std::string password,
                                    Neo4jOptions options = {});

 private:
  MemoryManagerConfigBuilder& _root_builder;
};

// The knowledge graph's entry point.
class MemoryManagerKnowledgeGraphBuilder {
 public:
  explicit MemoryManagerKnowledgeGraphBuilder(MemoryManagerConfigBuilder& root_builder)
      : text_to_graph(root_builder), graph_data_store(root_builder) {}

  // The common case, one invoker and one Neo4j store: text_to_graph.register_() with the
  // default flags, then graph_data_store.neo4j() with the record's values.
  // Throws ValueError "lm_invoker must be provided" for a null invoker, before any write.
  MemoryManagerConfigBuilder& enable(std::shared_ptr<vesk_inference::BaseLMInvoker> lm_invoker,
                                     const Neo4jGraphStoreConfig& graph_store);

  MemoryManagerKnowledgeGraphTextToGraphBuilder text_to_graph;
  MemoryManagerKnowledgeGraphDataStoreBuilder graph_data_store;
};

}  // namespace vesk_memory::builder
