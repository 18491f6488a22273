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

// Removes one owner from the node's lists and deletes the node once no owner is left and
// nothing links it; a linked node stays with its ownership cleared. The lists are filtered
// in the SET that writes them, so Neo4j locks the node before reading them and an owner
// another client appends meanwhile is kept. $identity_owners maps each key the caller read
// to its owner ({source_id, user_id, agent_id}): the first of them still listed becomes the
// primary owner; when none is, the primary owner stays unless it is the one removed.
VESK_GRAPH_QUERY_TEXT(detach_node_owner, NODE_APP_ID_FILTER_CLAUSE,
                      "MATCH (n {id: $node_id})",
                      "WHERE n.graph_namespace = $graph_namespace",
                      APP_ID_FILTER_PLACEHOLDER,
                      "SET n.kg_owner_source_ids = [owner IN coalesce(n.kg_owner_source_ids, [n.kg_source_id])",
                      "        WHERE owner <> $owner_source_id],",
                      "    n.kg_owner_identity_keys = [key IN coalesce(n.kg_owner_identity_keys, $derived_identity_keys)",
                      "        WHERE NOT key CONTAINS $owner_identity_part AND NOT key IN $dropped_identity_keys],",
                      "    n += $owner_collection_cleared",
                      "WITH n, [key IN n.kg_owner_identity_keys WHERE key IN keys($identity_owners)] AS known_keys",
                      "WITH n, CASE",
                      "        WHEN size(n.kg_owner_source_ids) = 0 OR size(n.kg_owner_identity_keys) = 0 THEN {}",
                      "        WHEN size(known_keys) > 0 THEN $identity_owners[known_keys[0]]",
                      "        WHEN n.kg_source_id <> $owner_source_id",
                      "            THEN {source_id: n.kg_source_id, user_id: n.kg_user_id, agent_id: n.kg_agent_id}",
                      "        ELSE {}",
                      "    END AS primary_owner",
                      "SET n.kg_owner_identity_keys = CASE",
                      "        WHEN size(n.kg_owner_source_ids) = 0 THEN [] ELSE n.kg_owner_identity_keys",
                      "    END,",
                      "    n.kg_source_id = primary_owner.source_id,",
                      "    n.kg_user_id = primary_owner.user_id,",
                      "    n.kg_agent_id = primary_owner.agent_id",
                      "WITH n",
                      "WHERE size(n.kg_owner_source_ids) = 0 AND NOT (n)--()",
                      "DELETE n",
                      "RETURN count(n) AS deleted")

// The same for every relationship of type $relation_type from the node with "id" $source_id
// to the node with "id" $target_id; one left without owners is deleted, and so is an endpoint
// it leaves with no owner and no link in this namespace (or in none, as an earlier version's
// bare endpoint): another client's detach may have cleared that node's owners while this
// relationship still held it, and nobody else would find it again.
VESK_GRAPH_QUERY_TEXT(detach_relationship_owner, RELATIONSHIP_APP_ID_FILTER_CLAUSE,
                      "MATCH (a {id: $source_id})-[r]->(b {id: $target_id})",
                      "WHERE type(r) = $relation_type",
                      "  AND r.graph_namespace = $graph_namespace",
                      APP_ID_FILTER_PLACEHOLDER,
                      "SET r.kg_owner_source_ids = [owner IN coalesce(r.kg_owner_source_ids, [r.kg_source_id])",
                      "        WHERE owner <> $owner_source_id],",
                      "    r.kg_owner_identity_keys = [key IN coalesce(r.kg_owner_identity_keys, $derived_identity_keys)",
                      "        WHERE NOT key CONTAINS $owner_identity_part AND NOT key IN $dropped_identity_keys],",
                      "    r += $owner_collection_cleared",
                      "WITH a, r, b, [key IN r.kg_owner_identity_keys WHERE key IN keys($identity_owners)] AS known_keys",
                      "WITH a, r, b, CASE",
                      "        WHEN size(r.kg_owner_source_ids) = 0 OR size(r.kg_owner_identity_keys) = 0 THEN {}",
                      "        WHEN size(known_keys) > 0 THEN $identity_owners[known_keys[0]]",
                      "        WHEN r.kg_source_id <> $owner_source_id",
                      "            THEN {source_id: r.kg_source_id, user_id: r.kg_user_id, agent_id: r.kg_agent_id}",
                      "        ELSE {}",
                      "    END AS primary_owner",
                      "SET r.kg_owner_identity_keys = CASE",
                      "        WHEN size(r.kg_owner_source_ids) = 0 THEN [] ELSE r.kg_owner_identity_keys",
                      "    END,",
                      "    r.kg_source_id = primary_owner.source_id,",
                      "    r.kg_user_id = primary_owner.user_id,",
                      "    r.kg_agent_id = primary_owner.agent_id",
                      "WITH a, r, b",
                      "WHERE size(r.kg_owner_source_ids) = 0",
                      "DELETE r",
                      "WITH DISTINCT a, b",
                      "UNWIND [a, b] AS endpoint",
                      "WITH DISTINCT endpoint",
                      "WHERE size(coalesce(endpoint.kg_owner_source_ids, [])) = 0 AND endpoint.kg_source_id IS NULL",
                      "  AND coalesce(endpoint.graph_namespace, $graph_namespace) = $graph_namespace",
                      "  AND NOT (endpoint)--()",
                      "DELETE endpoint",
                      "RETURN count(endpoint) AS deleted_endpoints")

#undef VESK_GRAPH_QUERY_TEXT

// The owner lists are read in the SET that writes them: Neo4j then locks the record before
// reading, so concurrent writers append one after the other instead of overwriting. A node
// stored under the id's earlier form ($earlier_node_id) is renamed first and so written
// instead of a new one, when it is the only one, no node has the id yet, and it is this
// user's in this namespace and app: by its own owner keys, or, for a bare endpoint (a node
// an earlier relationship write made with its id alone), by those of every relationship it
// has.
const std::string& upsert_owned_node() {
  static const std::string text = assemble(
      {"MATCH (earlier {id: $earlier_node_id})",
       "WHERE NOT EXISTS { MATCH (current {id: $node_id}) }",
       "WITH earlier, CASE",
       "        WHEN earlier.graph_namespace IS NULL AND earlier.kg_owner_identity_keys IS NULL",
       "            THEN [(earlier)-[link]-() | link]",
       "        ELSE [earlier]",
       "    END AS witnesses",
       "WHERE size(witnesses) > 0",
       "  AND all(witness IN witnesses WHERE witness.graph_namespace = $graph_namespace",
       "      AND (witness.app_id = $app_id OR (witness.app_id IS NULL AND $app_id IS NULL))",
       "      AND size(coalesce(witness.kg_owner_identity_keys, [])) > 0",
       "      AND all(key IN witness.kg_owner_identity_keys WHERE key ENDS WITH $owner_user_tail))",
       "WITH collect(earlier) AS earlier_nodes",
       "FOREACH (adopted IN CASE WHEN size(earlier_nodes) = 1 THEN earlier_nodes ELSE [] END |",
       "    SET adopted.id = $node_id)",
       "MERGE (n {id: $node_id})",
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
