#include "vesk_memory/knowledge/stores/graph_query_texts.hpp"

#include <initializer_list>
#include <string_view>

namespace vesk_memory::knowledge::graph_query_texts {

namespace {

constexpr std::string_view APP_ID_FILTER_PLACEHOLDER = "__APP_ID_FILTER_CLAUSE__";
constexpr std::string_view NO_APP_ID_FILTER_CLAUSE = "";
constexpr std::string_view NODE_APP_ID_FILTER_CLAUSE = "  AND n.app_id = $app_id";
constexpr std::string_view RELATIONSHIP_APP_ID_FILTER_CLAUSE = "  AND r.app_id = $app_id";

std::string assemble(std::initializer_list<std::string_view> lines, std::string_view clause) {
  std::string text = "\n";
  for (std::string_view line : lines) {
    text += line == APP_ID_FILTER_PLACEHOLDER ? clause : line;
    text += "\n";
  }
  return text;
}

#define VESK_GRAPH_QUERY_TEXT(name, app_clause, ...)                                          \
  const std::string& name() {                                                                 \
    static const std::string text = assemble({__VA_ARGS__}, NO_APP_ID_FILTER_CLAUSE);         \
    return text;                                                                              \
  }                                                                                           \
  const std::string& name##_with_app_id() {                                                   \
    static const std::string text = assemble({__VA_ARGS__}, app_clause);                      \
    return text;                                                                              \
  }

}  // namespace

VESK_GRAPH_QUERY_TEXT(fetch_contribution_nodes, NODE_APP_ID_FILTER_CLAUSE,
                      "MATCH (n)",
                      "WHERE ($source_id IN coalesce(n.kg_owner_source_ids, [])",
                      "   OR n.kg_source_id = $source_id)",
                      "  AND n.graph_namespace = $graph_namespace",
                      APP_ID_FILTER_PLACEHOLDER,
                      "RETURN DISTINCT n.id AS id, properties(n) AS properties")

VESK_GRAPH_QUERY_TEXT(fetch_contribution_relationships, RELATIONSHIP_APP_ID_FILTER_CLAUSE,
                      "MATCH (a)-[r]->(b)",
                      "WHERE ($source_id IN coalesce(r.kg_owner_source_ids, [])",
                      "   OR r.kg_source_id = $source_id)",
                      "  AND r.graph_namespace = $graph_namespace",
                      APP_ID_FILTER_PLACEHOLDER,
                      "RETURN DISTINCT",
                      "    a.id AS source_id,",
                      "    type(r) AS type,",
                      "    b.id AS target_id,",
                      "    properties(r) AS properties")

VESK_GRAPH_QUERY_TEXT(update_node_owners, NODE_APP_ID_FILTER_CLAUSE,
                      "MATCH (n {id: $node_id})",
                      "WHERE n.graph_namespace = $graph_namespace",
                      APP_ID_FILTER_PLACEHOLDER,
                      "SET n.kg_owner_source_ids = $owner_source_ids,",
                      "    n.kg_owner_identity_keys = $owner_identity_keys,",
                      "    n.kg_source_id = $primary_source_id,",
                      "    n.kg_user_id = $primary_user_id,",
                      "    n.kg_agent_id = $primary_agent_id",
                      "RETURN count(n) AS updated")

VESK_GRAPH_QUERY_TEXT(update_relationship_owners, RELATIONSHIP_APP_ID_FILTER_CLAUSE,
                      "MATCH (a {id: $source_id})-[r]->(b {id: $target_id})",
                      "WHERE type(r) = $relation_type",
                      "  AND r.graph_namespace = $graph_namespace",
                      APP_ID_FILTER_PLACEHOLDER,
                      "SET r.kg_owner_source_ids = $owner_source_ids,",
                      "    r.kg_owner_identity_keys = $owner_identity_keys,",
                      "    r.kg_source_id = $primary_source_id,",
                      "    r.kg_user_id = $primary_user_id,",
                      "    r.kg_agent_id = $primary_agent_id",
                      "RETURN count(r) AS updated")

VESK_GRAPH_QUERY_TEXT(delete_relationship_by_key, RELATIONSHIP_APP_ID_FILTER_CLAUSE,
                      "MATCH (a {id: $source_id})-[r]->(b {id: $target_id})",
                      "WHERE type(r) = $relation_type",
                      "  AND r.graph_namespace = $graph_namespace",
                      APP_ID_FILTER_PLACEHOLDER,
                      "DELETE r")

// In the plain variant the empty app-id line falls inside the WHERE clause; Cypher ignores it.
VESK_GRAPH_QUERY_TEXT(delete_orphan_node_by_id, NODE_APP_ID_FILTER_CLAUSE,
                      "MATCH (n {id: $node_id})",
                      "WHERE n.graph_namespace = $graph_namespace",
                      APP_ID_FILTER_PLACEHOLDER,
                      "  AND NOT (n)--()",
                      "DELETE n",
                      "RETURN count(n) AS deleted")

#undef VESK_GRAPH_QUERY_TEXT

// The owner lists are read in the SET that writes them: Neo4j then locks the record before
// reading, so concurrent writers append one after the other instead of overwriting.
const std::string& upsert_owned_node() {
  static const std::string text = assemble(
      {"MERGE (n {id: $node_id})",
       "SET n += $properties,",
       "    n.kg_owner_source_ids = CASE",
       "        WHEN $owner_source_id IN coalesce(n.kg_owner_source_ids, []) THEN n.kg_owner_source_ids",
       "        ELSE coalesce(n.kg_owner_source_ids, []) + $owner_source_id",
       "    END,",
       "    n.kg_owner_identity_keys = CASE",
       "        WHEN $owner_identity_key IN coalesce(n.kg_owner_identity_keys, []) THEN n.kg_owner_identity_keys",
       "        ELSE coalesce(n.kg_owner_identity_keys, []) + $owner_identity_key",
       "    END"},
      NO_APP_ID_FILTER_CLAUSE);
  return text;
}

// MATCH, not MERGE, of the endpoints: a relationship never creates a node nobody owns.
const std::string& upsert_owned_relationship() {
  static const std::string text = assemble(
      {"MATCH (a {id: $source_id})",
       "MATCH (b {id: $target_id})",
       "MERGE (a)-[r:$($type)]->(b)",
       "SET r += $properties,",
       "    r.kg_owner_source_ids = CASE",
       "        WHEN $owner_source_id IN coalesce(r.kg_owner_source_ids, []) THEN r.kg_owner_source_ids",
       "        ELSE coalesce(r.kg_owner_source_ids, []) + $owner_source_id",
       "    END,",
       "    r.kg_owner_identity_keys = CASE",
       "        WHEN $owner_identity_key IN coalesce(r.kg_owner_identity_keys, []) THEN r.kg_owner_identity_keys",
       "        ELSE coalesce(r.kg_owner_identity_keys, []) + $owner_identity_key",
       "    END"},
      NO_APP_ID_FILTER_CLAUSE);
  return text;
}

}  // namespace vesk_memory::knowledge::graph_query_texts
