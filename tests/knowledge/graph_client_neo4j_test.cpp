// GraphDataStoreKnowledgeClient over the Neo4j store and the loopback stand-in: what the
// graph holds after upserts, replaces and deletes, including concurrent writers and apps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "support/neo4j_server.hpp"
#include "support/run_task.hpp"
#include "vesk_datastore/graph/neo4j_errors.hpp"
#include "vesk_datastore/graph/neo4j_graph_data_store.hpp"
#include "vesk_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"

namespace vesk_memory::knowledge {
namespace {

using host::Json;
using test_support::Neo4jServer;
using test_support::run_task;

class GraphClientNeo4j : public ::testing::Test {
 protected:
  GraphClientNeo4j()
      : store(std::make_shared<vesk_datastore::Neo4jGraphDataStore>(
            vesk_datastore::Neo4jGraphDataStoreOptions{.uri = server.base_url(), .user = "neo4j", .password = "secret"})),
        client(store) {}

  Neo4jServer server;
  std::shared_ptr<vesk_datastore::Neo4jGraphDataStore> store;
  GraphDataStoreKnowledgeClient client;
};

vesk_core::Node person(const char* id) { return {.id = id, .type = "Person"}; }

GraphContribution row(const char* memory_id, std::vector<vesk_core::Node> nodes, std::vector<vesk_core::Edge> edges,
                      Json metadata = Json::object()) {
  return {.source_id = std::string("kg-memory-row:") + memory_id, .user_id = "u1", .agent_id = "a1",
          .nodes = std::move(nodes), .edges = std::move(edges), .metadata = std::move(metadata)};
}

Json owners(const test_support::Neo4jGraph& graph, const std::string& id) {
  auto node = graph.node(id);
  return node ? node->properties.value("kg_owner_source_ids", Json(nullptr)) : Json("absent");
}

TEST_F(GraphClientNeo4j, ReplaceKeepsSharedRecordsAndFreesAnOrphan) {
  const vesk_core::Edge knows{.source_id = "Ann", .target_id = "Bob", .type = "KNOWS"};
  const vesk_core::Edge likes{.source_id = "Ann", .target_id = "Tea", .type = "LIKES",
                              .metadata = {{"target_type", "Drink"}}};
  run_task([&]() -> host::Task<void> {
    co_await client.upsert_contribution(row("m1", {person("Ann"), person("Bob")}, {knows}));
    co_await client.upsert_contribution(row("m2", {person("Ann")}, {likes}));
    co_await client.replace_contribution(
        row("m1", {person("Ann"), person("Cat")}, {{.source_id = "Ann", .target_id = "Cat", .type = "KNOWS"}}));
  }());
  const auto graph = server.snapshot();
  EXPECT_EQ(owners(graph, "memory:u1:person:ann"), Json({"kg-memory-row:m1", "kg-memory-row:m2"}));
  EXPECT_EQ(owners(graph, "memory:u1:person:bob"), "absent");
  EXPECT_EQ(owners(graph, "memory:u1:person:cat"), Json({"kg-memory-row:m1"}));
  // An endpoint naming no node of its row is merged with its id alone.
  EXPECT_EQ(graph.node("memory:u1:drink:tea")->properties, Json({{"id", "memory:u1:drink:tea"}}));
  EXPECT_TRUE(graph.relationships_between("memory:u1:person:ann", "KNOWS", "memory:u1:person:bob").empty());
  EXPECT_EQ(graph.relationships_between("memory:u1:person:ann", "KNOWS", "memory:u1:person:cat").size(), 1u);
  EXPECT_EQ(graph.relationships.size(), 2u);
}

TEST_F(GraphClientNeo4j, DeleteLeavesANodeLinkedByAnotherRowWithoutOwners) {
  run_task([&]() -> host::Task<void> {
    co_await client.upsert_contribution(row("m1", {person("Ann")}, {}));
    co_await client.upsert_contribution(row("m2", {}, {{.source_id = "Ann", .target_id = "Bob", .type = "KNOWS",
                                                        .metadata = {{"source_type", "Person"}, {"target_type", "Person"}}}}));
    co_await client.delete_contribution({.memory_id = "m1", .source_id = "kg-memory-row:m1"});
  }());
  const auto graph = server.snapshot();
  // Ann is still linked by m2's relationship, so she stays, owned by nobody.
  ASSERT_TRUE(graph.node("memory:u1:person:ann").has_value());
  EXPECT_EQ(owners(graph, "memory:u1:person:ann"), Json::array());
  EXPECT_FALSE(graph.node("memory:u1:person:ann")->properties.contains("kg_source_id"));
  EXPECT_EQ(graph.relationships.size(), 1u);
}

TEST_F(GraphClientNeo4j, DeleteWorksInTheTargetsNamespace) {
  const auto other = server.add_node({{"id", "n1"}, {"graph_namespace", "other"}, {"kg_source_id", "s1"}});
  server.add_node({{"id", "n2"}, {"graph_namespace", "memory"}, {"kg_source_id", "s1"}});
  (void)other;
  run_task(client.delete_contribution({.memory_id = "m", .source_id = "s1", .metadata = {{"graph_namespace", "other"}}}));
  const auto graph = server.snapshot();
  EXPECT_FALSE(graph.node("n1").has_value());
  EXPECT_TRUE(graph.node("n2").has_value());
}

TEST_F(GraphClientNeo4j, TwoUpsertsOfOneEntityKeepBothOwners) {
  // Hold every node lookup: were the writers not serialised, both would read "no owners"
  // here before either wrote, and the second write would drop the first row.
  server.hold("fetch_existing_nodes");
  run_task([&]() -> host::Task<void> {
    auto first = host::create_task(client.upsert_contribution(row("m1", {person("Ann")}, {})));
    auto second = host::create_task(client.upsert_contribution(row("m2", {person("Ann")}, {})));
    co_await server.wait_for_waiting("fetch_existing_nodes", 1);
    server.open("fetch_existing_nodes");
    co_await first.wait();
    co_await second.wait();
  }());
  EXPECT_EQ(owners(server.snapshot(), "memory:u1:person:ann"), Json({"kg-memory-row:m1", "kg-memory-row:m2"}));
  EXPECT_EQ(server.max_waiting("fetch_existing_nodes"), 1u);
}

TEST_F(GraphClientNeo4j, AppsKeepTheirOwnNodesAndDeletesStayInTheirApp) {
  run_task([&]() -> host::Task<void> {
    co_await client.upsert_contribution(row("m1", {person("Ann")}, {}, {{"app_id", "x"}}));
    co_await client.upsert_contribution(row("m2", {person("Ann")}, {}, {{"app_id", "y"}}));
    co_await client.delete_contribution(
        {.memory_id = "m1", .source_id = "kg-memory-row:m1", .metadata = {{"app_id", "x"}}});
  }());
  const auto graph = server.snapshot();
  EXPECT_FALSE(graph.node("memory:x:u1:person:ann").has_value());
  ASSERT_TRUE(graph.node("memory:y:u1:person:ann").has_value());
  EXPECT_EQ(owners(graph, "memory:y:u1:person:ann"), Json({"kg-memory-row:m2"}));
  EXPECT_EQ(graph.node("memory:y:u1:person:ann")->properties["app_id"], "y");
}

TEST_F(GraphClientNeo4j, AFailedUpsertKeepsWhatItWroteBefore) {
  server.inject_fault({.kind = "upsert_node", .code = "Neo.TransientError.General.DatabaseUnavailable", .skip = 1});
  EXPECT_THROW(run_task(client.upsert_contribution(row("m1", {person("Ann"), person("Bob")}, {}))),
               vesk_datastore::TransientError);
  const auto graph = server.snapshot();
  EXPECT_TRUE(graph.node("memory:u1:person:ann").has_value());
  EXPECT_FALSE(graph.node("memory:u1:person:bob").has_value());
}

TEST_F(GraphClientNeo4j, TraversesWhatItWroteIntoScopedFacts) {
  run_task([&]() -> host::Task<void> {
    co_await client.upsert_contribution(row("m1", {person("Ann"), person("Bob")},
                                            {{.source_id = "Ann", .target_id = "Bob", .type = "KNOWS"}}));
    GraphContribution other = row("m2", {person("Ann")}, {});
    other.user_id = "u2";
    co_await client.upsert_contribution(other);
  }());
  const auto facts = run_task(client.traverse({.seeds = {{.node_properties = {{"name", "Ann"}, {"graph_namespace", "memory"}},
                                                          .seed_text = "Ann"}},
                                               .user_id = "u1"}));
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].text, "Ann -[KNOWS]-> Bob");
  // u2's Ann is linked to nothing: a traversal from her alone gives her node fact.
  const auto theirs = run_task(client.traverse(
      {.seeds = {{.node_properties = {{"name", "Ann"}, {"kg_user_id", "u2"}}, .seed_text = "Ann"}}, .user_id = "u2"}));
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].text, "Ann");
}

}  // namespace
}  // namespace vesk_memory::knowledge
