/*
 * Turns typed options into nested maps and deep-merges them into one backend option. Each payload
 * function builds a map with a single sub-section, "text_to_graph" or "graph_data_store", and the
 * builder methods hand it to the root builder. A payload is complete before its merge starts, so
 * an error while building it writes nothing. enable() joins the two halves as two merges,
 * text-to-graph first.
 */
#include "vesk_memory/configuration/sections/knowledge_graph_builders.hpp"

#include <utility>

#include "host/errors.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/configuration/builder.hpp"

namespace vesk_memory::builder {
namespace {

host::Value text_list(const std::vector<std::string>& items) {
  return host::Value(host::Value::List(items.begin(), items.end()));
}

// The result's shape follows the variant's alternative: labels {"KNOWS"} give ["KNOWS"], while one
// triple gives the nested [["Person", "KNOWS", "Person"]]. An empty vector of either kind gives an
// empty list.
host::Value relationship_list(const AllowedRelationships& relationships) {
  if (const auto* labels = std::get_if<std::vector<std::string>>(&relationships)) {
    return text_list(*labels);
  }
  host::Value::List triples;
  for (const auto& [source, relationship, target] :
       std::get<std::vector<std::array<std::string, 3>>>(relationships)) {
    triples.push_back(host::Value::list({source, relationship, target}));
  }
  return host::Value(std::move(triples));
}

// The allowed nodes and relationships, written alike by register_() and openai().
void add_allowed_lists(host::Value& text_to_graph,
                       const std::optional<std::vector<std::string>>& allowed_nodes,
                       const std::optional<AllowedRelationships>& allowed_relationships) {
  // Set but empty differs from unset: the first writes an empty list, the second writes no key, so
  // a list from an earlier call stays after the merge.
  if (allowed_nodes) text_to_graph["allowed_nodes"] = text_list(*allowed_nodes);
  if (allowed_relationships) {
    text_to_graph["allowed_relationships"] = relationship_list(*allowed_relationships);
  }
}

// Both flags are always written, so a later register_() or openai() call overwrites the stored
// flags even when its caller left them at their defaults.
host::Value text_to_graph_base(host::Value lm_invoker, bool strict_mode, bool use_structured_output) {
  return host::Value::map({{"lm_invoker", std::move(lm_invoker)},
                           {"strict_mode", strict_mode},
                           {"use_structured_output", use_structured_output}});
}

host::Value text_to_graph_register_payload(const std::shared_ptr<vesk_inference::BaseLMInvoker>& lm_invoker,
                                           const TextToGraphRegisterOptions& options) {
  if (!lm_invoker) throw host::ValueError(std::string(detail::LM_INVOKER_REQUIRED_ERROR));
  host::Value text_to_graph =
      text_to_graph_base(lm_invoker, options.strict_mode, options.use_structured_output);
  if (options.model_id) text_to_graph["model_id"] = *options.model_id;
  // Credentials may be text or a map, so the value goes in as given, without the map check that
  // "config" gets below.
  if (!options.credentials.is_null()) text_to_graph["credentials"] = options.credentials;
  // Null leaves the key out, an empty map is still written, and any other kind throws here, before
  // the merge.
  if (auto config = detail::copy_optional_mapping(options.config)) text_to_graph["config"] = std::move(*config);
  add_allowed_lists(text_to_graph, options.allowed_nodes, options.allowed_relationships);
  return host::Value::map({{"text_to_graph", std::move(text_to_graph)}});
}

host::Value text_to_graph_openai_payload(std::string model_id, const TextToGraphOpenAIOptions& options) {
  auto invoker = std::make_shared<vesk_inference::OpenAILMInvoker>(vesk_inference::OpenAILMInvoker::Options{
      .model_name = std::move(model_id), .api_key = options.api_key, .base_url = options.base_url});
  // The model name lives in the invoker alone. Keys that only register_() writes, such as
  // "model_id" and "credentials", are not touched and outlast this merge.
  host::Value text_to_graph =
      text_to_graph_base(std::move(invoker), options.strict_mode, options.use_structured_output);
  add_allowed_lists(text_to_graph, options.allowed_nodes, options.allowed_relationships);
  return host::Value::map({{"text_to_graph", std::move(text_to_graph)}});
}

host::Value neo4j_payload(std::string uri, std::string user, std::string password,
                          const Neo4jOptions& options) {
  // Going through the record leaves the key names to to_config_dict(), the same record type that
  // enable() accepts.
  Neo4jGraphStoreConfig store{.uri = std::move(uri),
                              .user = std::move(user),
                              .password = std::move(password),
                              .max_connection_pool_size = options.max_connection_pool_size};
  return host::Value::map({{"graph_data_store", host::Value::map({{"provider", "neo4j"},
                                                                  {"config", store.to_config_dict()}})}});
}

}  // namespace

// The trailing underscore is needed because `register` is a reserved word in C++.
MemoryManagerConfigBuilder& MemoryManagerKnowledgeGraphTextToGraphBuilder::register_(
    std::shared_ptr<vesk_inference::BaseLMInvoker> lm_invoker, TextToGraphRegisterOptions options) {
  return _merge_knowledge_graph_payload(text_to_graph_register_payload(lm_invoker, options));
}

MemoryManagerConfigBuilder& MemoryManagerKnowledgeGraphTextToGraphBuilder::openai(
    std::string model_id, TextToGraphOpenAIOptions options) {
  return _merge_knowledge_graph_payload(text_to_graph_openai_payload(std::move(model_id), options));
}

// Merging instead of setting the option is what keeps "graph_data_store" in place when
// text-to-graph settings are written.
MemoryManagerConfigBuilder& MemoryManagerKnowledgeGraphTextToGraphBuilder::_merge_knowledge_graph_payload(
    host::Value payload) {
  return _root_builder.merge_backend_option(CONFIG_KEYS.knowledge_graph, std::move(payload));
}

// The pool size is written on every call, so calling again without options puts the default back
// over an earlier custom size.
MemoryManagerConfigBuilder& MemoryManagerKnowledgeGraphDataStoreBuilder::neo4j(
    std::string uri, std::string user, std::string password, Neo4jOptions options) {
  return _root_builder.merge_backend_option(
      CONFIG_KEYS.knowledge_graph,
      neo4j_payload(std::move(uri), std::move(user), std::move(password), options));
}

MemoryManagerConfigBuilder& MemoryManagerKnowledgeGraphBuilder::enable(
    std::shared_ptr<vesk_inference::BaseLMInvoker> lm_invoker,
    const Neo4jGraphStoreConfig& graph_store) {
  if (!lm_invoker) throw host::ValueError(std::string(detail::LM_INVOKER_REQUIRED_ERROR));
  // Only the invoker and the two flags are written, so allowed lists set by an earlier call
  // remain. The returned reference is dropped, as neo4j() below returns the same root builder.
  text_to_graph.register_(std::move(lm_invoker),
                          {.strict_mode = DEFAULTS.knowledge_graph_strict_mode,
                           .use_structured_output = DEFAULTS.knowledge_graph_use_structured_output});
  return graph_data_store.neo4j(graph_store.uri, graph_store.user, graph_store.password,
                                {.max_connection_pool_size = graph_store.max_connection_pool_size});
}

}  // namespace vesk_memory::builder
