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

const Json OWNED = {{"properties", {{"name", "N"}}}, {"owner_source_id", "s9"}, {"owner_identity_key", "k9"},
                   {"earlier_node_id", nullptr}, {"graph_namespace", "memory"}, {"app_id", nullptr},
                   {"owner_user_tail", R"(,"user_id":"u9"})"}};

// A detach of `owner` that read no owner keys.
Json detaching(const char* owner) {
  return {{"owner_source_id", owner},
          {"owner_identity_part", std::string(R"(,"source_id":")") + owner + R"(","user_id":)"},
          {"dropped_identity_keys", Json::array()},
          {"identity_owners", Json::object()},
          {"derived_identity_keys", Json::array()},
          {"owner_collection_cleared", {{std::string("kg_owner_collection:") + owner, nullptr}}}};
}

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
      // n3 (no lists: owned by its kg_source_id) is linked only in namespace "other", and
      // still counts as linked: kept, owned by nobody.
      {"detach_node_owner", with(detaching("s1"), {{"node_id", "n3"}}), {"deleted=0"}, 5, 3},
      {"detach_node_owner_with_app_id", with(detaching("s1"), {{"node_id", "n5"}, {"app_id", "x"}}), {"deleted=1"}, 4, 3},
      // The plain variant sees every app: app x's relationship loses its only owner, app y's
      // keeps s2; both endpoints are owned, so they stay.
      {"detach_relationship_owner",
       with(detaching("s1"), {{"source_id", "n1"}, {"relation_type", "R"}, {"target_id", "n2"}}),
       {"deleted_endpoints=0"}, 5, 2},
      {"detach_relationship_owner_with_app_id",
       with(detaching("s1"), {{"source_id", "n1"}, {"relation_type", "R"}, {"target_id", "n2"}, {"app_id", "y"}}),
       {"deleted_endpoints=0"}, 5, 3},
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

// The detach statements as the Cypher Manual gives their parts: a list comprehension keeps
// the items its WHERE holds for, a comparison with null is null and keeps nothing
// (https://neo4j.com/docs/cypher-manual/current/expressions/list-expressions/); CONTAINS
// tests a substring (.../expressions/predicates/string-operators/); a map's missing key reads
// null and SET of null removes the property (.../clauses/set/); DELETE of a node that still
// has relationships is refused, so the text deletes only unlinked ones (.../clauses/delete/).
// The lists are read in the SET that writes them, which Neo4j locks before reading
// (Operations Manual, Concurrent data access, Lost updates), so what the stand-in runs at
// once Neo4j runs under the record's lock.
TEST(Neo4jServerTexts, DetachFiltersTheListsInTheStoreAndChoosesThePrimaryOwner) {
  const std::string k1 = R"({"agent_id":null,"source_id":"s1","user_id":"u1"})";
  const std::string k2 = R"({"agent_id":"a2","source_id":"s2","user_id":"u2"})";
  const std::string k3 = R"({"agent_id":null,"source_id":"s3","user_id":"u3"})";
  const Json u2 = {{"source_id", "s2"}, {"user_id", "u2"}, {"agent_id", "a2"}};
  struct Case {
    const char* name;
    Json stored;       // the node's ownership properties
    Json parameters;   // over detaching("s1")
    Json expected;     // its ownership properties after, or null when deleted
  };
  const Case cases[] = {
      {"another owner stays and becomes the primary one",
       {{"kg_owner_source_ids", {"s1", "s2"}}, {"kg_owner_identity_keys", {k1, k2}}, {"kg_source_id", "s1"},
        {"kg_user_id", "u1"}},
       {{"identity_owners", {{k2, u2}}}},
       {{"kg_owner_source_ids", {"s2"}}, {"kg_owner_identity_keys", {k2}}, {"kg_source_id", "s2"}, {"kg_user_id", "u2"},
        {"kg_agent_id", "a2"}}},
      // An owner appended after the caller read the node: its key is unknown to the caller,
      // and it stays, with the primary owner its write set.
      {"an owner appended meanwhile is kept",
       {{"kg_owner_source_ids", {"s1", "s3"}}, {"kg_owner_identity_keys", {k1, k3}}, {"kg_source_id", "s3"},
        {"kg_user_id", "u3"}},
       Json::object(),
       {{"kg_owner_source_ids", {"s3"}}, {"kg_owner_identity_keys", {k3}}, {"kg_source_id", "s3"}, {"kg_user_id", "u3"}}},
      // SET x += $map removes each property the map gives null (Cypher Manual, .../clauses/set/,
      // "Mutate specific properties using a map and +="): the removed owner's collection mark
      // goes, the other owner's stays.
      {"the removed owner's collection mark goes with it",
       {{"kg_owner_source_ids", {"s1", "s3"}}, {"kg_owner_identity_keys", {k1, k3}}, {"kg_source_id", "s3"},
        {"kg_user_id", "u3"}, {"kg_owner_collection:s1", "elasticsearch/a"}, {"kg_owner_collection:s3", "elasticsearch/b"}},
       Json::object(),
       {{"kg_owner_source_ids", {"s3"}}, {"kg_owner_identity_keys", {k3}}, {"kg_source_id", "s3"}, {"kg_user_id", "u3"},
        {"kg_owner_collection:s3", "elasticsearch/b"}}},
      {"an unknown key with the removed owner as primary leaves no primary",
       {{"kg_owner_source_ids", {"s1", "s3"}}, {"kg_owner_identity_keys", {k1, k3}}, {"kg_source_id", "s1"},
        {"kg_user_id", "u1"}},
       Json::object(), {{"kg_owner_source_ids", {"s3"}}, {"kg_owner_identity_keys", {k3}}}},
      {"dropped keys go, and with no key left there is no primary",
       {{"kg_owner_source_ids", {"s1", "s2"}}, {"kg_owner_identity_keys", {k1, "bad"}}, {"kg_source_id", "s2"}},
       {{"dropped_identity_keys", {"bad"}}}, {{"kg_owner_source_ids", {"s2"}}, {"kg_owner_identity_keys", Json::array()}}},
      {"the last owner of an unlinked node deletes it",
       {{"kg_owner_source_ids", {"s1"}}, {"kg_owner_identity_keys", {k1}}, {"kg_source_id", "s1"}}, Json::object(),
       nullptr},
      {"a node without lists is owned by its primary owner alone",
       {{"kg_source_id", "s1"}, {"kg_user_id", "u1"}}, {{"derived_identity_keys", {k1}}}, nullptr},
      {"another source's node is left as it was",
       {{"kg_owner_source_ids", {"s2"}}, {"kg_owner_identity_keys", {k2}}, {"kg_source_id", "s2"}},
       {{"identity_owners", {{k2, u2}}}},
       {{"kg_owner_source_ids", {"s2"}}, {"kg_owner_identity_keys", {k2}}, {"kg_source_id", "s2"}, {"kg_user_id", "u2"},
        {"kg_agent_id", "a2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Neo4jServer server;
    server.add_node(with({{"id", "n"}, {"graph_namespace", "memory"}}, c.stored));
    Neo4jGraphDataStore store({.uri = server.base_url(), .user = "neo4j", .password = "secret"});
    const auto rows = run_task(store.query(
        Neo4jServer::known_text("detach_node_owner"),
        with(with(detaching("s1"), c.parameters), {{"node_id", "n"}, {"graph_namespace", "memory"}})));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["deleted"], c.expected.is_null() ? 1 : 0);
    const auto node = server.snapshot().node("n");
    if (c.expected.is_null()) {
      EXPECT_FALSE(node.has_value());
      continue;
    }
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->properties, with({{"id", "n"}, {"graph_namespace", "memory"}}, c.expected));
  }
}

// A relationship detach that deletes the relationship deletes an endpoint it leaves with no
// owner and no link in the detach's namespace (or in none). Neo4j deletes a node only once no
// relationship holds it, and a relationship deleted earlier in the same statement holds none
// (Cypher Manual, .../clauses/delete/: delete the relationships explicitly, then the node);
// UNWIND over the two endpoints gives one row each (.../clauses/unwind/).
TEST(Neo4jServerTexts, RelationshipDetachTakesTheEndpointsItLeavesOwnerlessAndUnlinked) {
  const Json ownerless = {{"kg_owner_source_ids", Json::array()}};
  const Json owned = {{"kg_owner_source_ids", {"s2"}}, {"kg_source_id", "s2"}};
  struct Case {
    const char* name;
    Json relationship_owners;  // before the detach of s1
    Json endpoint;             // the properties of node "b" but its id
    bool linked_elsewhere;     // "b" also linked to a third node
    bool endpoint_stays;
  };
  const Case cases[] = {
      {"an ownerless endpoint goes with its last link", {"s1"}, with({{"graph_namespace", "memory"}}, ownerless), false,
       false},
      {"an earlier version's bare endpoint goes too", {"s1"}, Json::object(), false, false},
      {"an owned endpoint stays", {"s1"}, with({{"graph_namespace", "memory"}}, owned), false, true},
      {"an endpoint with another link stays", {"s1"}, with({{"graph_namespace", "memory"}}, ownerless), true, true},
      {"another namespace's endpoint stays", {"s1"}, with({{"graph_namespace", "other"}}, ownerless), false, true},
      {"a relationship another owner keeps keeps its endpoints", {"s1", "s2"},
       with({{"graph_namespace", "memory"}}, ownerless), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Neo4jServer server;
    const auto a = server.add_node({{"id", "a"}, {"graph_namespace", "memory"}, {"kg_owner_source_ids", {"s3"}}});
    const auto b = server.add_node(with({{"id", "b"}}, c.endpoint));
    if (c.linked_elsewhere) {
      const auto third = server.add_node({{"id", "c"}, {"graph_namespace", "memory"}, {"kg_owner_source_ids", {"s3"}}});
      server.add_relationship(third, "T", b, {{"graph_namespace", "memory"}, {"kg_owner_source_ids", {"s3"}}});
    }
    server.add_relationship(a, "R", b, {{"graph_namespace", "memory"}, {"kg_owner_source_ids", c.relationship_owners}});
    Neo4jGraphDataStore store({.uri = server.base_url(), .user = "neo4j", .password = "secret"});
    (void)run_task(store.query(Neo4jServer::known_text("detach_relationship_owner"),
                               with(detaching("s1"), {{"source_id", "a"},
                                                      {"relation_type", "R"},
                                                      {"target_id", "b"},
                                                      {"graph_namespace", "memory"}})));
    const auto graph = server.snapshot();
    EXPECT_EQ(graph.node("b").has_value(), c.endpoint_stays);
    EXPECT_TRUE(graph.node("a").has_value());
  }
}

// The node upsert's head as the Cypher Manual gives its clauses: OPTIONAL MATCH yields null
// where nothing matches and collect() leaves nulls out (.../clauses/optional-match/,
// .../functions/aggregating/); all() over an empty list is true, hence the size test
// (.../functions/predicate/); ENDS WITH tests a suffix (.../expressions/predicates/
// string-operators/); FOREACH runs its SET once per item of the list, none for an empty one
// (.../clauses/foreach/); MERGE then finds the renamed node as any other node with that id
// (.../clauses/merge/). A pattern comprehension lists a node's relationships in either
// direction (.../expressions/list-expressions/#pattern-comprehension).
TEST(Neo4jServerTexts, OwnedNodeUpsertAdoptsTheOneEarlierNodeOfItsOwner) {
  const std::string mine = R"({"agent_id":null,"source_id":"s1","user_id":"u9"})";
  const std::string theirs = R"({"agent_id":null,"source_id":"s2","user_id":"U9"})";
  const Json earlier = {{"id", "old"}, {"graph_namespace", "memory"}, {"kg_owner_identity_keys", {mine}},
                        {"kg_owner_source_ids", {"s1"}}, {"name", "Old"}};
  struct Case {
    const char* name;
    std::vector<Json> nodes;
    Json parameters;  // over OWNED with node_id "new" and earlier_node_id "old"
    bool adopted;
    std::size_t nodes_after;
  };
  const Case cases[] = {
      {"a node of its owner", {earlier}, Json::object(), true, 1},
      {"a node another user owns too", {with(earlier, {{"kg_owner_identity_keys", {mine, theirs}}})}, Json::object(),
       false, 2},
      {"a node without owner keys", {with(earlier, {{"kg_owner_identity_keys", Json::array()}})}, Json::object(), false,
       2},
      {"a node of another namespace", {with(earlier, {{"graph_namespace", "other"}})}, Json::object(), false, 2},
      {"a node of an app, written without one", {with(earlier, {{"app_id", "x"}})}, Json::object(), false, 2},
      {"a node of the app written", {with(earlier, {{"app_id", "x"}})}, {{"app_id", "x"}}, true, 1},
      {"a node without app, written for an app", {earlier}, {{"app_id", "x"}}, false, 2},
      {"two nodes under the earlier id", {earlier, earlier}, Json::object(), false, 3},
      {"a node already under the new id", {earlier, {{"id", "new"}, {"graph_namespace", "memory"}}}, Json::object(),
       false, 2},
      {"no earlier id", {earlier}, {{"earlier_node_id", nullptr}}, false, 2},
  };
  // A node an earlier relationship write made, holding its id alone: its relationships say
  // whose it is (seeded below, from the second node on, to the first).
  const Json bare = {{"id", "old"}};
  const Json link_of = {{"graph_namespace", "memory"}, {"kg_owner_identity_keys", {mine}}};
  const Case bare_cases[] = {
      {"a bare node its owner's relationships link", {bare, {{"id", "x"}}}, Json::object(), true, 2},
      {"a bare node another user's relationship links too", {bare, {{"id", "x"}}, {{"id", "y"}}}, Json::object(), false,
       4},
      {"a bare node nothing links", {bare}, Json::object(), false, 2},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(bare_cases), std::end(bare_cases));
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    Neo4jServer server;
    std::vector<std::string> element_ids;
    for (const Json& node : c.nodes) element_ids.push_back(server.add_node(node));
    if (c.nodes.front() == bare) {
      for (std::size_t i = 1; i < c.nodes.size(); ++i) {
        const Json keys = i == 1 ? Json({mine}) : Json({theirs});
        server.add_relationship(element_ids[i], "R", element_ids[0], with(link_of, {{"kg_owner_identity_keys", keys}}));
      }
    }
    Neo4jGraphDataStore store({.uri = server.base_url(), .user = "neo4j", .password = "secret"});
    run_task(store.query(Neo4jServer::known_text("upsert_owned_node"),
                         with(with(OWNED, {{"node_id", "new"}, {"earlier_node_id", "old"}}), c.parameters)));
    const auto graph = server.snapshot();
    // Adopted: the earlier node itself carries the new id and both owners; else a node apart.
    EXPECT_EQ(graph.nodes.size(), c.nodes_after);
    const auto written = graph.node("new");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->element_id == element_ids.front(), c.adopted);
    if (c.adopted && c.nodes.front() != bare)
      EXPECT_EQ(written->properties["kg_owner_source_ids"], Json({"s1", "s9"}));
  }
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
