// The store against a real Neo4j (5.26 or later) when VESK_TEST_NEO4J_URI is set, with
// VESK_TEST_NEO4J_USER (default "neo4j") and VESK_TEST_NEO4J_PASSWORD; skipped otherwise.
// Every record it writes carries a fresh namespace and is deleted at the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/uuid.hpp"
#include "support/neo4j_server.hpp"
#include "support/run_task.hpp"
#include "vesk_datastore/graph/neo4j_graph_data_store.hpp"

namespace vesk_datastore {
namespace {

using host::Json;
using test_support::Neo4jServer;
using test_support::run_task;

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

TEST(Neo4jLive, RoundTripsThroughARealServer) {
  const std::string uri = env_or("VESK_TEST_NEO4J_URI", "");
  if (uri.empty()) GTEST_SKIP() << "VESK_TEST_NEO4J_URI is not set";
  Neo4jGraphDataStore store({.uri = uri, .user = env_or("VESK_TEST_NEO4J_USER", "neo4j"),
                             .password = env_or("VESK_TEST_NEO4J_PASSWORD", "")});
  const std::string ns = "vesk-test-" + host::uuid4();
  const std::string a = ns + ":a";
  const std::string b = ns + ":b";

  run_task([&]() -> host::Task<void> {
    co_await store.upsert_node(vesk_core::Node{.id = a, .metadata = {{"graph_namespace", ns}, {"name", "A"}}});
    co_await store.upsert_relationship(vesk_core::Edge{.source_id = a, .target_id = b, .type = "KNOWS",
                                                       .metadata = {{"graph_namespace", ns}, {"kg_source_id", "s1"}}});
    co_await store.upsert_node(vesk_core::Node{.id = b, .metadata = {{"graph_namespace", ns}}});

    const GraphTraversal found = co_await store.traverse_graph({{"id", a}}, 2);
    EXPECT_EQ(found.nodes.size(), 2u);
    EXPECT_EQ(found.relationships.size(), 1u);
    // Both nodes are linked: each travels back as its id and name alone.
    for (const Json& node : found.nodes) {
      const Json& properties = node["properties"];
      EXPECT_EQ(properties.size(), 2u) << properties.dump();
      EXPECT_EQ(properties.value("name", Json()), properties["id"] == a ? Json("A") : Json()) << properties.dump();
    }

    const auto owned = co_await store.query(Neo4jServer::known_text("fetch_contribution_relationships"),
                                            {{"source_id", "s1"}, {"graph_namespace", ns}});
    EXPECT_EQ(owned.size(), 1u);

    // Detaching s1 leaves the relationship without owners, then each node unlinked and
    // unowned: all three go.
    const Json detach = {{"owner_source_id", "s1"},
                         {"owner_identity_part", R"(,"source_id":"s1","user_id":)"},
                         {"dropped_identity_keys", Json::array()},
                         {"identity_owners", Json::object()},
                         {"derived_identity_keys", Json::array()},
                         {"owner_collection_cleared", {{"kg_owner_collection:s1", nullptr}}},
                         {"graph_namespace", ns}};
    Json relationship = detach;
    relationship["source_id"] = a;
    relationship["target_id"] = b;
    relationship["relation_type"] = "KNOWS";
    const auto dropped = co_await store.query(Neo4jServer::known_text("detach_relationship_owner"), relationship);
    EXPECT_EQ(dropped.at(0)["deleted"], 1);
    for (const std::string& id : {a, b}) {
      Json node = detach;
      node["node_id"] = id;
      const auto rows = co_await store.query(Neo4jServer::known_text("detach_node_owner"), node);
      EXPECT_EQ(rows.at(0)["deleted"], 1);
    }
    co_await store.close();
  }());
}

}  // namespace
}  // namespace vesk_datastore
