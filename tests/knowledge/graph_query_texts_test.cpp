// The knowledge client's Cypher texts: each equals the Neo4j stand-in's own copy, and only the
// app-scoped variants (and the node upsert, which adopts only a node of its app) bind $app_id.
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
      {"detach_node_owner", detach_node_owner, false},
      {"detach_node_owner_with_app_id", detach_node_owner_with_app_id, true},
      {"detach_relationship_owner", detach_relationship_owner, false},
      {"detach_relationship_owner_with_app_id", detach_relationship_owner_with_app_id, true},
      // The node upsert takes the app id (null for none) to tell which earlier node it may adopt.
      {"upsert_owned_node", upsert_owned_node, true},
      {"upsert_owned_relationship", upsert_owned_relationship, false},
  };
  ASSERT_EQ(std::size(cases), test_support::Neo4jServer::client_kinds().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.text(), test_support::Neo4jServer::known_text(c.kind));
    EXPECT_EQ(c.text().find("$app_id") != std::string::npos, c.app_scoped);
    EXPECT_EQ(c.text().find("__APP_ID_FILTER_CLAUSE__"), std::string::npos);
  }
  // Leading line feed, the empty app-id line inside WHERE, a final line feed.
  EXPECT_TRUE(detach_node_owner().starts_with(
      "\nMATCH (n {id: $node_id})\nWHERE n.graph_namespace = $graph_namespace\n\nSET n.kg_owner_source_ids = "));
  EXPECT_TRUE(detach_node_owner().ends_with("\nDELETE n\nRETURN count(n) AS deleted\n"));
}

}  // namespace
}  // namespace vesk_memory::knowledge::graph_query_texts
