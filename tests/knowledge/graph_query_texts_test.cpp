// The knowledge client's Cypher texts: each equals the Neo4j stand-in's own copy, and only the
// app-scoped variants bind $app_id.
#include <gtest/gtest.h>

#include <string>

#include "support/neo4j_server.hpp"
#include "vesk_memory/knowledge/stores/graph_query_texts.hpp"

namespace vesk_memory::knowledge::graph_query_texts {
namespace {

TEST(GraphQueryTexts, MatchTheStandInsCopiesAndBindAppIdOnlyInTheirAppVariant) {
  struct Case {
    const char* kind;
    const std::string& (*text)();
    bool app_scoped;
  };
  const Case cases[] = {
      {"fetch_contribution_nodes", fetch_contribution_nodes, false},
      {"fetch_contribution_nodes_with_app_id", fetch_contribution_nodes_with_app_id, true},
      {"fetch_contribution_relationships", fetch_contribution_relationships, false},
      {"fetch_contribution_relationships_with_app_id", fetch_contribution_relationships_with_app_id, true},
      {"update_node_owners", update_node_owners, false},
      {"update_node_owners_with_app_id", update_node_owners_with_app_id, true},
      {"update_relationship_owners", update_relationship_owners, false},
      {"update_relationship_owners_with_app_id", update_relationship_owners_with_app_id, true},
      {"delete_relationship_by_key", delete_relationship_by_key, false},
      {"delete_relationship_by_key_with_app_id", delete_relationship_by_key_with_app_id, true},
      {"delete_orphan_node_by_id", delete_orphan_node_by_id, false},
      {"delete_orphan_node_by_id_with_app_id", delete_orphan_node_by_id_with_app_id, true},
      {"upsert_owned_node", upsert_owned_node, false},
      {"upsert_owned_relationship", upsert_owned_relationship, false},
  };
  ASSERT_EQ(std::size(cases), test_support::Neo4jServer::client_kinds().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.text(), test_support::Neo4jServer::known_text(c.kind));
    EXPECT_EQ(c.text().find("$app_id") != std::string::npos, c.app_scoped);
    EXPECT_EQ(c.text().find("__APP_ID_FILTER_CLAUSE__"), std::string::npos);
  }
  // One text written out whole: leading line feed, the empty app-id line inside WHERE.
  EXPECT_EQ(delete_orphan_node_by_id(),
            "\nMATCH (n {id: $node_id})\nWHERE n.graph_namespace = $graph_namespace\n\n  AND NOT (n)--()\n"
            "DELETE n\nRETURN count(n) AS deleted\n");
}

}  // namespace
}  // namespace vesk_memory::knowledge::graph_query_texts
