// What the two default knowledge-graph builders share: the names of the section's keys and of
// the environment variables they read, and the readers of the "knowledge_graph" section and
// of JSON variables.
//
//   host::Value section = _resolve_knowledge_graph_config(config);
//   host::Value store = _mapping_entry(section, GRAPH_DATA_STORE_CONFIG_KEY, "knowledge_graph.graph_data_store");
//   std::optional<host::Json> nodes = _parse_json_env(ENV_KG_ALLOWED_NODES_JSON);
//
// Variables are read at each call, never cached.
// Do not include directly outside src/vesk_memory/knowledge/builders/.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "host/json.hpp"
#include "host/value.hpp"
#include "vesk_memory/configuration/config.hpp"

namespace vesk_memory::knowledge::detail {

// Entries of the "knowledge_graph" section and of its "graph_data_store" entry.
inline constexpr std::string_view TEXT_TO_GRAPH_CONFIG_KEY = "text_to_graph";
inline constexpr std::string_view GRAPH_DATA_STORE_CONFIG_KEY = "graph_data_store";
inline constexpr std::string_view PROVIDER_CONFIG_KEY = "provider";
inline constexpr std::string_view PROVIDER_OPTIONS_KEY = "config";
inline constexpr std::string_view DEFAULT_GRAPH_STORE_PROVIDER = "neo4j";

// The graph store's variables.
inline constexpr std::string_view ENV_KG_STORE_PROVIDER = "KNOWLEDGE_GRAPH_STORE_PROVIDER";
inline constexpr std::string_view ENV_NEO4J_URI = "NEO4J_URI";
inline constexpr std::string_view ENV_NEO4J_USER = "NEO4J_USER";
inline constexpr std::string_view ENV_NEO4J_PASSWORD = "NEO4J_PASSWORD";
inline constexpr std::string_view ENV_NEO4J_MAX_POOL = "NEO4J_MAX_CONNECTION_POOL_SIZE";

// The text-to-graph extractor's variables.
inline constexpr std::string_view ENV_KG_LLM_MODEL_ID = "KNOWLEDGE_GRAPH_LLM_MODEL_ID";
inline constexpr std::string_view ENV_KG_LLM_CREDENTIALS = "KNOWLEDGE_GRAPH_LLM_CREDENTIALS";
inline constexpr std::string_view ENV_KG_LLM_CREDENTIALS_JSON = "KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON";
inline constexpr std::string_view ENV_KG_LLM_CONFIG_JSON = "KNOWLEDGE_GRAPH_LLM_CONFIG_JSON";
inline constexpr std::string_view ENV_KG_ALLOWED_NODES_JSON = "KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON";
inline constexpr std::string_view ENV_KG_ALLOWED_RELATIONSHIPS_JSON = "KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON";
inline constexpr std::string_view ENV_OPENAI_API_KEY = "OPENAI_API_KEY";
inline constexpr std::string_view ENV_OPENAI_BASE_URL = "OPENAI_BASE_URL";
// Reserved names: strict mode and structured output come from the section or the defaults
// only, so nothing reads these two.
inline constexpr std::string_view ENV_KG_STRICT_MODE = "KNOWLEDGE_GRAPH_STRICT_MODE";
inline constexpr std::string_view ENV_KG_USE_STRUCTURED_OUTPUT = "KNOWLEDGE_GRAPH_USE_STRUCTURED_OUTPUT";

// Items of a relationship constraint given as a list: (source type, type, target type).
inline constexpr std::size_t RELATIONSHIP_TRIPLE_LENGTH = 3;

// The configuration's "knowledge_graph" section as a new map; an empty map when there is none
// or it is not a map. Raises nothing.
host::Value _resolve_knowledge_graph_config(const builder::MemoryConfigInput& config);

// A copy of the map under `key` of `mapping` (a map); an empty map when the key is missing.
// Raises host::TypeError "<label> must be a mapping, not <type>" when the entry is there but is
// not a map (null included).
host::Value _mapping_entry(const host::Value& mapping, std::string_view key, std::string_view label);

// The JSON held by the variable `name`; nothing when it is unset, blank or JSON null.
// Raises host::ValueError "Environment variable <name> must contain valid JSON" for text that
// is not JSON, the decoding error attached as its cause.
std::optional<host::Json> _parse_json_env(std::string_view name);

}  // namespace vesk_memory::knowledge::detail
