// The default knowledge-graph components, built from a manager's configuration: the
// text-to-graph extractor and the knowledge client over a Neo4j graph store.
//
//   if (!builder::extract_knowledge_graph_config(config).as_map().empty()) {
//     auto extractor = build_default_text_to_graph_extractor(config);   // first
//     auto knowledge = build_default_knowledge_client(config);
//   }
//
// Both take the whole configuration (nothing, a configuration object, or a plain map with a
// top-level "knowledge_graph" entry) and read its "knowledge_graph" section, or the
// environment where the section leaves a setting out, setting by setting, the section
// winning. Variables are read at every call. Neither changes the configuration, keeps state or
// logs; every call builds new objects, which the caller owns.
//
// Section layout:
//   "graph_data_store": {"provider": "neo4j",
//                        "config": {"uri", "user", "password", "max_connection_pool_size"}}
//   "text_to_graph": {"lm_invoker", "model_id", "credentials", "config", "allowed_nodes",
//                     "allowed_relationships", "strict_mode", "use_structured_output"}
// An entry that is there but is not a map raises host::TypeError
// "knowledge_graph.<entry> must be a mapping, not <type>" (also for "graph_data_store.config").
// Do not include directly; include "vesk_memory/knowledge/builders/builders.hpp".
#pragma once

#include <memory>

#include "vesk_memory/configuration/config.hpp"

namespace vesk_memory::knowledge {

// Contracts of the knowledge area.
class BaseTextToGraphExtractor;
class BaseKnowledgeClient;

// A VeskMiscTextToGraphExtractor around a new LMBasedGraphTransformer, loaded from the
// optional-component registry at every call. The transformer's model: the entry's
// "lm_invoker" when given (then only the entry's own credentials and config go with it);
// else a model id (the entry's "model_id", else KNOWLEDGE_GRAPH_LLM_MODEL_ID) with
// credentials (the entry's "credentials", else KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON, else
// KNOWLEDGE_GRAPH_LLM_CREDENTIALS, else {"api_key": OPENAI_API_KEY, "base_url":
// OPENAI_BASE_URL}). Blank model ids and blank text credentials count as not given. A bare
// model name (no "/") with an API key becomes an OpenAILMInvoker made here; any other model id
// goes to the transformer with the credentials. The run-time config is the entry's "config",
// else KNOWLEDGE_GRAPH_LLM_CONFIG_JSON; the allowed lists come from the entry, else from
// KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON / KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON; the two
// flags from the entry or the builder defaults.
// Raises, in this order of checks:
//   host::RuntimeError "Knowledge graph support requires the optional 'kg' dependencies.
//     Install them with 'vesk-memory[kg]'." when the transformer is not linked in (the
//     registry's ImportError as its cause), before anything else is read;
//   host::TypeError for an entry that is not a map, or an "lm_invoker" that is no invoker;
//   host::ValueError "Environment variable <name> must contain valid JSON" (the decoding
//     error as its cause) for a JSON variable read on the way;
//   host::ValueError "Knowledge graph requires one LLM configuration. Set
//     config.knowledge_graph.text_to_graph.lm_invoker,
//     config.knowledge_graph.text_to_graph.model_id, or KNOWLEDGE_GRAPH_LLM_MODEL_ID." when
//     there is neither an invoker nor a model id;
//   what the transformer's construction raises, unchanged.
std::shared_ptr<BaseTextToGraphExtractor> build_default_text_to_graph_extractor(
    const builder::MemoryConfigInput& config);

// A GraphDataStoreKnowledgeClient over a new Neo4jGraphDataStore. Each setting is the
// section's value when set (present and truthy), else its variable when set (non-empty):
// provider (KNOWLEDGE_GRAPH_STORE_PROVIDER; empty means "neo4j"), uri (NEO4J_URI), user
// (NEO4J_USER), password (NEO4J_PASSWORD), all as text and trimmed after the choice, and the
// pool size (NEO4J_MAX_CONNECTION_POOL_SIZE, default 100): an integer, a boolean, a float
// (truncated) or a text holding a base-10 integer; the empty text gives the default.
// Raises host::ValueError, in this order of checks:
//   "Unsupported knowledge graph store provider: <provider>" unless the provider is exactly
//     "neo4j" once trimmed;
//   "Knowledge graph requires Neo4j connection settings. Set
//     config.knowledge_graph.graph_data_store.config or NEO4J_URI/USER/PASSWORD." when the
//     uri, the user or the password is empty;
//   "Knowledge graph integer configuration must be a valid integer" for a pool size that is
//     no integer within int's range (the reason as its cause);
// and what the store's construction raises (a pool size below 1, a URI it refuses). No
// message quotes a connection setting.
std::shared_ptr<BaseKnowledgeClient> build_default_knowledge_client(const builder::MemoryConfigInput& config);

}  // namespace vesk_memory::knowledge
