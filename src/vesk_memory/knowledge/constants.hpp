// The knowledge graph's fixed vocabulary: metadata keys and graph property names, the parts of
// stored node ids, the graph namespace of memory-derived knowledge and the hybrid-retrieval
// scores.
//
//   chunk.metadata[std::string(KG_FACT_ID_METADATA_KEY)] = fact_id;
//   bool relational = std::ranges::any_of(RELATIONAL_QUERY_TERMS, [&](auto term) {
//     return host::lower(query).find(term) != std::string::npos; });
//
// Everything here is fixed at compile time; nothing reads the environment or a configuration.
#pragma once

#include <array>
#include <string_view>

namespace vesk_memory::knowledge {

// Carries a source id (the stable contribution identifier) in contribution and row metadata.
inline constexpr std::string_view KG_SOURCE_ID_METADATA_KEY = "kg_source_id";
// Prefix of a memory row's source id: "kg-memory-row:" + memory id.
inline constexpr std::string_view KG_MEMORY_ROW_SOURCE_PREFIX = "kg-memory-row";
// Graph property listing the source ids that own a stored node or relationship.
inline constexpr std::string_view KG_OWNER_SOURCE_IDS_METADATA_KEY = "kg_owner_source_ids";
// Prefix of the graph property naming the memory collection of one owner (owner_collection_key).
inline constexpr std::string_view KG_OWNER_COLLECTION_KEY_PREFIX = "kg_owner_collection:";
// Graph property listing the identity keys of those owners.
inline constexpr std::string_view KG_OWNER_IDENTITY_KEYS_METADATA_KEY = "kg_owner_identity_keys";
// Source kind of a fact and of the row made from it.
inline constexpr std::string_view KG_SOURCE_KIND_METADATA_KEY = "kg_source_kind";
inline constexpr std::string_view KG_SOURCE_KIND_VALUE = "kg";
// Source kind of rows from the memory engine (for host code; the library reads it nowhere).
inline constexpr std::string_view MEMORY_SOURCE_KIND_VALUE = "mem0";
inline constexpr std::string_view KG_USER_ID_METADATA_KEY = "kg_user_id";
inline constexpr std::string_view KG_AGENT_ID_METADATA_KEY = "kg_agent_id";
inline constexpr std::string_view KG_GRAPH_NAMESPACE_METADATA_KEY = "graph_namespace";
// The same text as MemoryParameter::APP_ID.
inline constexpr std::string_view KG_APP_ID_METADATA_KEY = "app_id";
// Node property holding an entity's display name.
inline constexpr std::string_view KG_NODE_NAME_METADATA_KEY = "name";
inline constexpr std::string_view KG_EDGE_SOURCE_TYPE_METADATA_KEY = "source_type";
inline constexpr std::string_view KG_EDGE_TARGET_TYPE_METADATA_KEY = "target_type";
// The graph namespace of all memory-derived knowledge.
inline constexpr std::string_view KG_DEFAULT_GRAPH_NAMESPACE = "memory";
// Stored node ids: KG_STORAGE_ID_PREFIX, then segments joined by KG_STORAGE_ID_DELIMITER.
inline constexpr std::string_view KG_STORAGE_ID_DELIMITER = ":";
inline constexpr std::string_view KG_STORAGE_ID_PREFIX = KG_DEFAULT_GRAPH_NAMESPACE;
// Node type of an edge endpoint whose type is not given.
inline constexpr std::string_view KG_STORAGE_GENERIC_NODE_TYPE = "entity";
inline constexpr std::string_view KG_FACT_ID_METADATA_KEY = "kg_fact_id";
inline constexpr std::string_view KG_ENTITIES_METADATA_KEY = "kg_entities";
inline constexpr std::string_view KG_RELATIONS_METADATA_KEY = "kg_relations";
inline constexpr std::string_view KG_PATH_METADATA_KEY = "kg_path";
inline constexpr std::string_view KG_RAW_RECORD_METADATA_KEY = "kg_raw_record";
inline constexpr std::string_view KG_SEED_TEXT_METADATA_KEY = "kg_seed_text";
inline constexpr std::string_view KG_SEED_SOURCE_METADATA_KEY = "kg_seed_source";
// Contribution metadata key holding the extracted fact texts.
inline constexpr std::string_view KG_FACTS_METADATA_KEY = "kg_facts";
// The same text as MemoryMetadataCategory::IS_IMPORTANT.
inline constexpr std::string_view KG_IMPORTANCE_METADATA_KEY = "is_important";
inline constexpr std::string_view MEMORY_ID_METADATA_KEY = "memory_id";

// Hybrid retrieval: the score of a row or fact without a numeric score, the score of every
// traversed fact, and the two boosts.
inline constexpr double DEFAULT_MEMORY_SCORE = 0.0;
inline constexpr double DEFAULT_KNOWLEDGE_SCORE = 0.0;
inline constexpr double IMPORTANT_MEMORY_BOOST = 0.25;
inline constexpr double RELATIONAL_QUERY_BOOST = 0.15;

// A query is relational when any of these occurs in the lower-cased query as a plain
// substring ("Show my notes" is, through "how"). A set: the order means nothing.
inline constexpr std::array<std::string_view, 9> RELATIONAL_QUERY_TERMS = {
    "between", "connected", "connection", "graph", "how",
    "path",    "related",   "relationship", "why"};

}  // namespace vesk_memory::knowledge
