// The knowledge client's Cypher texts: four templates, each in a plain variant and one that
// also matches "app_id", and the two owned upserts. Every value travels as a parameter; the
// texts are fixed at start-up.
//
//   store.query(graph_query_texts::fetch_contribution_nodes(), {{"source_id", s}, {"graph_namespace", ns}});
//
// Nodes are matched by their "id" property and relationships by (start "id", type, end "id");
// no text uses labels. Each text is a line feed, its lines joined by line feeds, and a final
// line feed; the plain variant keeps the app-id line as an empty line.
#pragma once

#include <string>

namespace vesk_memory::knowledge::graph_query_texts {

const std::string& fetch_contribution_nodes();
const std::string& fetch_contribution_nodes_with_app_id();
const std::string& fetch_contribution_relationships();
const std::string& fetch_contribution_relationships_with_app_id();
// Remove the owner $owner_source_id from a node's (a relationship's) lists in the store and
// delete the record once nothing owns it (a node only when nothing links it either); one row
// with "deleted", the count of records deleted.
const std::string& detach_node_owner();
const std::string& detach_node_owner_with_app_id();
const std::string& detach_relationship_owner();
const std::string& detach_relationship_owner_with_app_id();

// Creates the node with "id" $node_id or updates every node that has it: $properties are
// set over its own, and $owner_source_id and $owner_identity_key are appended to its owner
// lists unless already there, in the store, in one statement. A node of this owner under
// the id's earlier form $earlier_node_id (null for none) takes the id instead of a new node
// being made: one of $graph_namespace and app $app_id (null: none) whose owner keys all end
// with $owner_user_tail, or, for a node holding its id alone, whose relationships are all so.
const std::string& upsert_owned_node();
// The same for the relationship of type $type from the node(s) with "id" $source_id to the
// node(s) with "id" $target_id; writes nothing when an endpoint does not exist.
// NOTE: the dynamic relationship type needs Neo4j 5.26 or later.
const std::string& upsert_owned_relationship();

}  // namespace vesk_memory::knowledge::graph_query_texts
