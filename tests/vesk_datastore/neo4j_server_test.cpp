// The Neo4j stand-in runs the knowledge client's texts as Neo4j would, and refuses what Neo4j
// refuses. Driven through the real store over loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/neo4j_server.hpp"
#include "support/run_task.hpp"
#include "vesk_datastore/graph/neo4j_errors.hpp"
#include "vesk_datastore/graph/neo4j_graph_data_store.hpp"

namespace vesk_datastore {
namespace {

using host::Json;
using test_support::Neo4jServer;
using test_support::run_task;

// n1 (app x) -R-> n2 (app y) twice, once per app; n3 (no app, old single-owner form) -S-> n4
// in namespace "other"; n5 (app x) unlinked.
void seed(Neo4jServer& server) {
  const auto n1 = server.add_node({{"id", "n1"}, {"graph_namespace", "memory"}, {"app_id", "x"},
                                   {"kg_owner_source_ids", {"s1"}}, {"kg_source_id", "s1"}});
  const auto n2 = server.add_node({{"id", "n2"}, {"graph_namespace", "memory"}, {"app_id", "y"},
                                   {"kg_owner_source_ids", {"s1", "s2"}}});
  const auto n3 = server.add_node({{"id", "n3"}, {"graph_namespace", "memory"}, {"kg_source_id", "s1"}});
  const auto n4 = server.add_node({{"id", "n4"}, {"graph_namespace", "other"}, {"kg_source_id", "s1"}});
  server.add_node({{"id", "n5"}, {"graph_namespace", "memory"}, {"app_id", "x"}});
  server.add_relationship(n1, "R", n2, {{"graph_namespace", "memory"}, {"app_id", "x"}, {"kg_owner_source_ids", {"s1"}}});
  server.add_relationship(n1, "R", n2, {{"graph_namespace", "memory"}, {"app_id", "y"}, {"kg_owner_source_ids", {"s2"}}});
  server.add_relationship(n3, "S", n4, {{"graph_namespace", "other"}, {"kg_source_id", "s1"}});
}

// One line per row: a node row's id, a relationship row's key and app, or a count.
std::vector<std::string> summarise(const std::vector<Json>& rows) {
  std::vector<std::string> lines;
  for (const Json& row : rows) {
    if (row.contains("source_id")) {
      lines.push_back(row["source_id"].get<std::string>() + "-" + row["type"].get<std::string>() + "->" +
                      row["target_id"].get<std::string>() + "@" + row["properties"].value("app_id", "-"));
    } else if (row.contains("id")) {
      lines.push_back(row["id"].get<std::string>());
    } else {
      lines.push_back(row.begin().key() + "=" + std::to_string(row.begin().value().get<int>()));
    }
  }
  return lines;
}

struct Case {
  const char* kind;
  Json parameters;  // besides graph_namespace "memory"
  std::vector<std::string> rows;
  std::size_t nodes_left;
  std::size_t relationships_left;
};

const Json OWNED = {{"properties", {{"name", "N"}}}, {"owner_source_id", "s9"}, {"owner_identity_key", "k9"}};

const Json OWNERS = {{"owner_source_ids", {"s9"}}, {"owner_identity_keys", Json::array()},
                     {"primary_source_id", "s9"}, {"primary_user_id", nullptr}, {"primary_agent_id", nullptr}};

Json with(Json base, const Json& more) {
  for (const auto& [k, v] : more.items()) base[k] = v;
  return base;
}

TEST(Neo4jServerTexts, RunsEachClientTextOnTheGraph) {
  const Case cases[] = {
      {"fetch_contribution_nodes", {{"source_id", "s1"}}, {"n1", "n2", "n3"}, 5, 3},
      {"fetch_contribution_nodes_with_app_id", {{"source_id", "s1"}, {"app_id", "x"}}, {"n1"}, 5, 3},
      {"fetch_contribution_relationships", {{"source_id", "s2"}}, {"n1-R->n2@y"}, 5, 3},
      {"fetch_contribution_relationships_with_app_id", {{"source_id", "s1"}, {"app_id", "y"}}, {}, 5, 3},
      {"update_node_owners", with(OWNERS, {{"node_id", "n3"}}), {"updated=1"}, 5, 3},
      {"update_node_owners_with_app_id", with(OWNERS, {{"node_id", "n2"}, {"app_id", "x"}}), {"updated=0"}, 5, 3},
      // The plain variant sees every app: both relationships of the key.
      {"update_relationship_owners",
       with(OWNERS, {{"source_id", "n1"}, {"relation_type", "R"}, {"target_id", "n2"}}), {"updated=2"}, 5, 3},
      {"update_relationship_owners_with_app_id",
       with(OWNERS, {{"source_id", "n1"}, {"relation_type", "R"}, {"target_id", "n2"}, {"app_id", "x"}}),
       {"updated=1"}, 5, 3},
      {"delete_relationship_by_key", {{"source_id", "n1"}, {"relation_type", "R"}, {"target_id", "n2"}}, {}, 5, 1},
      {"delete_relationship_by_key_with_app_id",
       {{"source_id", "n1"}, {"relation_type", "R"}, {"target_id", "n2"}, {"app_id", "y"}}, {}, 5, 2},
      // n3 is linked only in namespace "other", and still counts as linked.
      {"delete_orphan_node_by_id", {{"node_id", "n3"}}, {"deleted=0"}, 5, 3},
      {"delete_orphan_node_by_id_with_app_id", {{"node_id", "n5"}, {"app_id", "x"}}, {"deleted=1"}, 4, 3},
      {"upsert_owned_node", with(OWNED, {{"node_id", "n6"}}), {}, 6, 3},
      // Both relationships of the key are matched; a missing endpoint makes nothing.
      {"upsert_owned_relationship", with(OWNED, {{"source_id", "n1"}, {"type", "R"}, {"target_id", "n2"}}), {}, 5, 3},
  };
  ASSERT_EQ(std::size(cases), Neo4jServer::client_kinds().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Neo4jServer server;
    seed(server);
    Neo4jGraphDataStore store({.uri = server.base_url(), .user = "neo4j", .password = "secret"});
    Json parameters = with(c.parameters, {{"graph_namespace", "memory"}});
    const auto rows = run_task(store.query(Neo4jServer::known_text(c.kind), parameters));
    EXPECT_EQ(summarise(rows), c.rows);
    EXPECT_EQ(server.statement_kinds(), std::vector<std::string>{c.kind});
    const auto graph = server.snapshot();
    EXPECT_EQ(graph.nodes.size(), c.nodes_left);
    EXPECT_EQ(graph.relationships.size(), c.relationships_left);
  }
}

TEST(Neo4jServerTexts, OwnerUpdateWritesNullAsRemoval) {
  Neo4jServer server;
  seed(server);
  Neo4jGraphDataStore store({.uri = server.base_url(), .user = "neo4j", .password = "secret"});
  run_task(store.query(Neo4jServer::known_text("update_node_owners"),
                       with(OWNERS, {{"node_id", "n1"}, {"graph_namespace", "memory"}})));
  EXPECT_EQ(server.snapshot().node("n1")->properties,
            Json({{"id", "n1"}, {"graph_namespace", "memory"}, {"app_id", "x"}, {"kg_owner_source_ids", {"s9"}},
                  {"kg_source_id", "s9"}, {"kg_owner_identity_keys", Json::array()}}));
}

TEST(Neo4jServerTexts, OwnedUpsertsAppendTheOwnerOnlyWhenAbsent) {
  struct Case {
    const char* name;
    std::string kind;
    Json parameters;
    std::vector<Json> owner_lists;  // kg_owner_source_ids of each written record
    std::size_t nodes;
    std::size_t relationships;
  };
  const Case cases[] = {
      {"new node", "upsert_owned_node", with(OWNED, {{"node_id", "n6"}}), {{"s9"}}, 6, 3},
      {"node with owners", "upsert_owned_node", with(OWNED, {{"node_id", "n2"}}), {{"s1", "s2", "s9"}}, 5, 3},
      {"node already owned", "upsert_owned_node", with(OWNED, {{"node_id", "n2"}, {"owner_source_id", "s2"}}),
       {{"s1", "s2"}}, 5, 3},
      {"node without lists", "upsert_owned_node", with(OWNED, {{"node_id", "n5"}}), {{"s9"}}, 5, 3},
      {"relationships of one key", "upsert_owned_relationship",
       with(OWNED, {{"source_id", "n1"}, {"type", "R"}, {"target_id", "n2"}}), {{"s1", "s9"}, {"s2", "s9"}}, 5, 3},
      {"new relationship", "upsert_owned_relationship",
       with(OWNED, {{"source_id", "n2"}, {"type", "T"}, {"target_id", "n5"}}), {{"s9"}}, 5, 4},
      {"missing endpoint", "upsert_owned_relationship",
       with(OWNED, {{"source_id", "n1"}, {"type", "T"}, {"target_id", "zz"}}), {}, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Neo4jServer server;
    seed(server);
    Neo4jGraphDataStore store({.uri = server.base_url(), .user = "neo4j", .password = "secret"});
    EXPECT_TRUE(run_task(store.query(Neo4jServer::known_text(c.kind), c.parameters)).empty());
    const auto graph = server.snapshot();
    ASSERT_EQ(graph.nodes.size(), c.nodes);
    ASSERT_EQ(graph.relationships.size(), c.relationships);
    // The records the statement wrote: those whose name it set.
    std::vector<Json> owner_lists;
    for (const auto& node : graph.nodes)
      if (node.properties.value("name", "") == "N") owner_lists.push_back(node.properties["kg_owner_source_ids"]);
    for (const auto& r : graph.relationships)
      if (r.properties.value("name", "") == "N") owner_lists.push_back(r.properties["kg_owner_source_ids"]);
    EXPECT_EQ(owner_lists, c.owner_lists);
  }
}

TEST(Neo4jServerTexts, RefusesWhatNeo4jRefuses) {
  struct Refusal {
    const char* name;
    std::string text;
    Json parameters;
    const char* code;
  };
  const std::string fetch = Neo4jServer::known_text("fetch_contribution_nodes");
  const Refusal refusals[] = {
      {"drifted text", fetch.substr(1), {{"source_id", "s1"}, {"graph_namespace", "memory"}},
       "Neo.ClientError.Statement.SyntaxError"},
      {"missing parameter", fetch, {{"source_id", "s1"}}, "Neo.ClientError.Statement.ParameterMissing"},
      {"app-scoped text without app id", Neo4jServer::known_text("fetch_contribution_nodes_with_app_id"),
       {{"source_id", "s1"}, {"graph_namespace", "memory"}}, "Neo.ClientError.Statement.ParameterMissing"},
      {"map property", Neo4jServer::known_text("upsert_node"), {{"id", "a"}, {"properties", {{"m", {{"k", 1}}}}}},
       "Neo.ClientError.Statement.TypeError"},
      {"list holding null", Neo4jServer::known_text("upsert_node"), {{"id", "a"}, {"properties", {{"l", {1, nullptr}}}}},
       "Neo.ClientError.Statement.TypeError"},
      {"integer and float list", Neo4jServer::known_text("upsert_node"), {{"id", "a"}, {"properties", {{"l", {1, 2.5}}}}},
       "Neo.ClientError.Statement.TypeError"},
      {"null id", Neo4jServer::known_text("upsert_node"), {{"id", nullptr}, {"properties", Json::object()}},
       "Neo.ClientError.Statement.SemanticError"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Neo4jServer server;
    Neo4jGraphDataStore store({.uri = server.base_url(), .user = "neo4j", .password = "secret"});
    try {
      run_task(store.query(r.text, r.parameters));
      ADD_FAILURE() << "accepted";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.code(), r.code);
    }
    EXPECT_TRUE(server.snapshot().nodes.empty());
  }
}

// Memoised reads answer what the graph holds: a write, by request or directly, is seen by
// the next read, and every request is still logged.
TEST(Neo4jServerTexts, MemoisedReadsStayTrueToTheGraph) {
  Neo4jServer server;
  server.memoise_reads();
  const auto a = server.add_node({{"id", "a"}, {"name", "A"}});
  Neo4jGraphDataStore store({.uri = server.base_url(), .user = "neo4j", .password = "secret"});
  const auto names = [&] {
    std::vector<std::string> found;
    for (const Json& node : run_task(store.traverse_graph({{"id", "a"}}, 2)).nodes)
      found.push_back(node["properties"]["id"].get<std::string>());
    return found;
  };
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
  run_task(store.upsert_relationship(vesk_core::Edge{.source_id = "a", .target_id = "b", .type = "R"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  server.add_relationship(a, "S", server.add_node({{"id", "c"}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
  // A fault set while memoising still strikes.
  server.inject_fault({.kind = "traverse_nodes", .code = "Neo.TransientError.General.Unavailable"});
  EXPECT_THROW(names(), TransientError);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(server.requests().size(), 7u);
}

}  // namespace
}  // namespace vesk_datastore
