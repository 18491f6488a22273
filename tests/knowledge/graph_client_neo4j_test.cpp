// GraphDataStoreKnowledgeClient over the Neo4j store and the loopback stand-in: what the
// graph holds after upserts, replaces and deletes, including concurrent writers on two
// clients, endpoints a row does not list, and apps; and what traversals of several seeds
// find, in one request.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "support/neo4j_server.hpp"
#include "support/run_task.hpp"
#include "vesk_datastore/graph/neo4j_errors.hpp"
#include "vesk_datastore/graph/neo4j_graph_data_store.hpp"
#include "vesk_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"
#include "vesk_memory/knowledge/stores/graph_storage_rules.hpp"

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

// The storage id of a node of user u1 (in `app`, when given).
std::string id_of(const char* type, const char* raw_id, std::optional<std::string> app = std::nullopt) {
  return graph_storage::build_storage_node_id(
      {.app_id = std::move(app), .user_id = "u1", .node_type = type, .raw_node_id = raw_id});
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
  const std::string ann = id_of("Person", "Ann");
  EXPECT_EQ(owners(graph, ann), Json({"kg-memory-row:m1", "kg-memory-row:m2"}));
  EXPECT_EQ(owners(graph, id_of("Person", "Bob")), "absent");
  EXPECT_EQ(owners(graph, id_of("Person", "Cat")), Json({"kg-memory-row:m1"}));
  // An endpoint naming no node of its row is a node of that row, typed by the edge's hint.
  const auto tea = graph.node(id_of("Drink", "Tea"));
  ASSERT_TRUE(tea.has_value());
  EXPECT_EQ(tea->properties["name"], "Tea");
  EXPECT_EQ(tea->properties["kg_owner_source_ids"], Json({"kg-memory-row:m2"}));
  EXPECT_TRUE(graph.relationships_between(ann, "KNOWS", id_of("Person", "Bob")).empty());
  EXPECT_EQ(graph.relationships_between(ann, "KNOWS", id_of("Person", "Cat")).size(), 1u);
  EXPECT_EQ(graph.relationships.size(), 2u);
}

TEST_F(GraphClientNeo4j, NoNodeOutlivesTheRowsThatNamedIt) {
  // Every endpoint, listed or not, leaves with the last row that named it.
  run_task([&]() -> host::Task<void> {
    co_await client.upsert_contribution(row("m1", {person("Ann")}, {{.source_id = "Ann", .target_id = "Tea", .type = "LIKES"},
                                                                    {.source_id = "Tea", .target_id = "Cup", .type = "IN"}}));
    co_await client.upsert_contribution(row("m2", {}, {{.source_id = "Ann", .target_id = "Tea", .type = "LIKES"}}));
    co_await client.delete_contribution({.memory_id = "m1", .source_id = "kg-memory-row:m1"});
  }());
  auto graph = server.snapshot();
  // m2's Ann (an "entity": m2 does not list her) and the Tea both rows named.
  EXPECT_EQ(graph.nodes.size(), 2u);
  EXPECT_EQ(graph.relationships.size(), 1u);
  EXPECT_EQ(owners(graph, id_of("entity", "Tea")), Json({"kg-memory-row:m2"}));
  EXPECT_EQ(owners(graph, id_of("entity", "Cup")), "absent");
  run_task(client.delete_contribution({.memory_id = "m2", .source_id = "kg-memory-row:m2"}));
  graph = server.snapshot();
  EXPECT_TRUE(graph.nodes.empty());
  EXPECT_TRUE(graph.relationships.empty());
}

TEST_F(GraphClientNeo4j, DeleteLeavesANodeLinkedByAnotherRecordWithoutOwners) {
  run_task(client.upsert_contribution(row("m1", {person("Ann")}, {})));
  const std::string ann = server.snapshot().node(id_of("Person", "Ann"))->element_id;
  const std::string other = server.add_node({{"id", "outside"}, {"graph_namespace", "other"}});
  server.add_relationship(ann, "KNOWS", other, {{"graph_namespace", "other"}});
  run_task(client.delete_contribution({.memory_id = "m1", .source_id = "kg-memory-row:m1"}));
  const auto graph = server.snapshot();
  // Ann is still linked, so she stays, owned by nobody.
  ASSERT_TRUE(graph.node(id_of("Person", "Ann")).has_value());
  EXPECT_EQ(owners(graph, id_of("Person", "Ann")), Json::array());
  EXPECT_FALSE(graph.node(id_of("Person", "Ann"))->properties.contains("kg_source_id"));
  EXPECT_EQ(graph.relationships.size(), 1u);
}

// Two clients detach one row's records at once, the second's detach of the nodes landing after
// the first read the relationships but before the row's relationship was written: the nodes are
// left without owners yet linked, so no owner lookup finds them again. The detach that removes
// the relationship takes them with it, whichever client runs it.
TEST_F(GraphClientNeo4j, TheDetachOfTheLastLinkTakesNodesAnotherDetachLeftWithoutOwners) {
  GraphDataStoreKnowledgeClient second(std::make_shared<vesk_datastore::Neo4jGraphDataStore>(
      vesk_datastore::Neo4jGraphDataStoreOptions{.uri = server.base_url(), .user = "neo4j", .password = "secret"}));
  const vesk_core::Edge knows{.source_id = "Ann", .target_id = "Bob", .type = "KNOWS"};
  server.hold("upsert_owned_relationship");
  server.hold("detach_node_owner");
  run_task([&]() -> host::Task<void> {
    auto writing = host::create_task(client.upsert_contribution(row("m1", {person("Ann"), person("Bob")}, {knows})));
    co_await server.wait_for_waiting("upsert_owned_relationship", 1);
    // It finds no relationship yet, and both nodes.
    auto detaching = host::create_task(second.delete_contribution({.memory_id = "m1", .source_id = "kg-memory-row:m1"}));
    co_await server.wait_for_waiting("detach_node_owner", 1);
    server.open("upsert_owned_relationship");
    co_await writing.wait();
    server.open("detach_node_owner");
    co_await detaching.wait();
  }());
  auto graph = server.snapshot();
  ASSERT_EQ(owners(graph, id_of("Person", "Ann")), Json::array()) << "the interleaving was expected to leave Ann linked";
  ASSERT_EQ(graph.relationships.size(), 1u);
  run_task(client.delete_contribution({.memory_id = "m1", .source_id = "kg-memory-row:m1"}));
  graph = server.snapshot();
  EXPECT_TRUE(graph.relationships.empty());
  EXPECT_TRUE(graph.nodes.empty()) << graph.nodes.size();
}

// A node of another namespace that a detached relationship leaves unlinked is not the detach's.
TEST_F(GraphClientNeo4j, TheDetachOfALinkLeavesAnotherNamespacesNode) {
  run_task(client.upsert_contribution(row("m1", {person("Ann")}, {})));
  const std::string ann = server.snapshot().node(id_of("Person", "Ann"))->element_id;
  const std::string other = server.add_node({{"id", "outside"}, {"graph_namespace", "other"}});
  server.add_relationship(ann, "KNOWS", other,
                          {{"graph_namespace", "memory"}, {"kg_owner_source_ids", {"kg-memory-row:m1"}},
                           {"kg_source_id", "kg-memory-row:m1"}});
  run_task(client.delete_contribution({.memory_id = "m1", .source_id = "kg-memory-row:m1"}));
  const auto graph = server.snapshot();
  EXPECT_TRUE(graph.relationships.empty());
  EXPECT_FALSE(graph.node(id_of("Person", "Ann")).has_value());
  EXPECT_TRUE(graph.node("outside").has_value());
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

TEST_F(GraphClientNeo4j, TwoClientsWritingOneEntityAtOnceKeepBothOwners) {
  // A second client over the same graph, as a maintenance run has: the clients do not
  // serialise each other, so both rows' writes are in flight together.
  GraphDataStoreKnowledgeClient second(std::make_shared<vesk_datastore::Neo4jGraphDataStore>(
      vesk_datastore::Neo4jGraphDataStoreOptions{.uri = server.base_url(), .user = "neo4j", .password = "secret"}));
  const vesk_core::Edge knows{.source_id = "Ann", .target_id = "Bob", .type = "KNOWS"};
  struct Case {
    const char* name;
    bool ann_known_before;
  };
  for (const Case c : {Case{"a new entity", false}, Case{"an entity another row owns", true}}) {
    SCOPED_TRACE(c.name);
    server.clear_graph();
    if (c.ann_known_before) run_task(client.upsert_contribution(row("m0", {person("Ann")}, {})));
    server.hold("upsert_owned_node");
    run_task([&]() -> host::Task<void> {
      auto first = host::create_task(client.upsert_contribution(row("m1", {person("Ann"), person("Bob")}, {knows})));
      auto other = host::create_task(second.upsert_contribution(row("m2", {person("Ann"), person("Bob")}, {knows})));
      co_await server.wait_for_waiting("upsert_owned_node", 2);
      server.open("upsert_owned_node");
      co_await first.wait();
      co_await other.wait();
    }());
    const auto graph = server.snapshot();
    auto owner_set = [](const Json& list) { return list.get<std::set<std::string>>(); };
    std::set<std::string> both = {"kg-memory-row:m1", "kg-memory-row:m2"};
    std::set<std::string> ann_owners = both;
    if (c.ann_known_before) ann_owners.insert("kg-memory-row:m0");
    EXPECT_EQ(owner_set(owners(graph, id_of("Person", "Ann"))), ann_owners);
    EXPECT_EQ(owner_set(owners(graph, id_of("Person", "Bob"))), both);
    const auto relationships = graph.relationships_between(id_of("Person", "Ann"), "KNOWS", id_of("Person", "Bob"));
    ASSERT_EQ(relationships.size(), 1u);
    EXPECT_EQ(owner_set(relationships[0].properties["kg_owner_source_ids"]), both);
    EXPECT_EQ(relationships[0].properties["kg_owner_identity_keys"].size(), 2u);
  }
}

TEST_F(GraphClientNeo4j, AppsKeepTheirOwnNodesAndDeletesStayInTheirApp) {
  // "Shop" and "shop" fold alike but are two apps; " x " is the app "x".
  struct Case {
    const char* name;
    const char* first_app;
    const char* second_app;
    const char* delete_app;
  };
  const Case cases[] = {
      {"two apps", "x", "y", "x"},
      {"apps that fold alike", "Shop", "shop", "Shop"},
      {"a padded app id is the trimmed one", " x ", "y", " x "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_graph();
    run_task([&]() -> host::Task<void> {
      co_await client.upsert_contribution(row("m1", {person("Ann")}, {}, {{"app_id", c.first_app}}));
      co_await client.upsert_contribution(row("m2", {person("Ann")}, {}, {{"app_id", c.second_app}}));
      co_await client.delete_contribution(
          {.memory_id = "m1", .source_id = "kg-memory-row:m1", .metadata = {{"app_id", c.delete_app}}});
    }());
    const auto graph = server.snapshot();
    ASSERT_EQ(graph.nodes.size(), 1u);
    const std::string kept = id_of("Person", "Ann", c.second_app);
    EXPECT_EQ(graph.nodes[0].properties["id"], kept);
    EXPECT_EQ(owners(graph, kept), Json({"kg-memory-row:m2"}));
    EXPECT_EQ(graph.nodes[0].properties["app_id"], c.second_app);
  }
}

TEST_F(GraphClientNeo4j, AFailedUpsertKeepsWhatItWroteBefore) {
  server.inject_fault({.kind = "upsert_owned_node", .code = "Neo.TransientError.General.DatabaseUnavailable", .skip = 1});
  EXPECT_THROW(run_task(client.upsert_contribution(row("m1", {person("Ann"), person("Bob")}, {}))),
               vesk_datastore::TransientError);
  const auto graph = server.snapshot();
  EXPECT_TRUE(graph.node(id_of("Person", "Ann")).has_value());
  EXPECT_FALSE(graph.node(id_of("Person", "Bob")).has_value());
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

  // Whatever the store trims for naming, a fact carries its own record whole: every stored
  // property of the relationship, or of the unlinked node, and the record itself.
  const auto graph = server.snapshot();
  const auto knows = graph.relationships_between(id_of("Person", "Ann"), "KNOWS", id_of("Person", "Bob"));
  ASSERT_EQ(knows.size(), 1u);
  std::optional<test_support::Neo4jNode> their_ann;
  for (const auto& node : graph.nodes)
    if (node.properties.value("kg_user_id", "") == "u2") their_ann = node;
  ASSERT_TRUE(their_ann.has_value());
  struct Case {
    const char* name;
    const KnowledgeFact& fact;
    const Json& stored;
  };
  const Case cases[] = {{"relationship fact", facts[0], knows[0].properties},
                        {"node fact", theirs[0], their_ann->properties}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.stored.empty());
    for (const auto& [name, value] : c.stored.items()) EXPECT_EQ(c.fact.metadata.value(name, Json()), value) << name;
    EXPECT_EQ(c.fact.metadata["kg_raw_record"]["properties"], c.stored);
  }
  EXPECT_EQ(facts[0].metadata["kg_raw_record"]["id"], knows[0].element_id);
  EXPECT_EQ(theirs[0].metadata["kg_raw_record"]["id"], their_ann->element_id);
}

// The same store seen through traverse_graph alone: one request per seed.
class PerSeedStore : public vesk_datastore::BaseGraphDataStore {
 public:
  explicit PerSeedStore(std::shared_ptr<vesk_datastore::BaseGraphDataStore> inner) : _inner(std::move(inner)) {}
  host::Task<std::vector<Json>> query(std::string text, Json parameters) override {
    return _inner->query(std::move(text), std::move(parameters));
  }
  host::Task<void> upsert_node(vesk_core::Node node) override { return _inner->upsert_node(std::move(node)); }
  host::Task<void> upsert_relationship(vesk_core::Edge edge) override {
    return _inner->upsert_relationship(std::move(edge));
  }
  host::Task<vesk_datastore::GraphTraversal> traverse_graph(Json properties, int depth) override {
    return _inner->traverse_graph(std::move(properties), depth);
  }

 private:
  std::shared_ptr<vesk_datastore::BaseGraphDataStore> _inner;
};

// Each fact as its text, seed and id, in order.
std::vector<std::string> seeded_fact_lines(const std::vector<KnowledgeFact>& facts) {
  std::vector<std::string> lines;
  for (const KnowledgeFact& fact : facts)
    lines.push_back(fact.text + " | " + fact.metadata["kg_seed_text"].get<std::string>() + " | " + fact.fact_id);
  return lines;
}

TEST_F(GraphClientNeo4j, SeedsOfSeveralOwnersTakeOneRequestAndEachUserSeesOnlyTheirFacts) {
  run_task([&]() -> host::Task<void> {
    co_await client.upsert_contribution(row("m1", {person("Ann"), person("Bob")},
                                            {{.source_id = "Ann", .target_id = "Bob", .type = "KNOWS"}}));
    co_await client.upsert_contribution(row("m3", {person("Bob"), person("Dee")},
                                            {{.source_id = "Bob", .target_id = "Dee", .type = "KNOWS"}}));
    GraphContribution theirs = row("m2", {person("Ann"), person("Cy")},
                                   {{.source_id = "Ann", .target_id = "Cy", .type = "LIKES"}});
    theirs.user_id = "u2";
    co_await client.upsert_contribution(theirs);
  }());
  // Seeds that start at both users' nodes, at one user's, at records another seed reaches too,
  // and at nothing.
  const std::vector<KnowledgeSeed> seeds = {
      {.node_properties = {{"name", "Ann"}}, .seed_text = "Ann"},
      {.node_properties = {{"name", "Cy"}, {"kg_user_id", "u2"}}, .seed_text = "Cy"},
      {.node_properties = {{"name", "Bob"}}, .seed_text = "Bob"},
      {.node_properties = {{"name", "Zed"}}, .seed_text = "Zed"},
  };
  GraphDataStoreKnowledgeClient per_seed(std::make_shared<PerSeedStore>(store));
  struct Case {
    const char* user;
    std::vector<std::string> texts;
  };
  const Case cases[] = {{"u1", {"Ann -[KNOWS]-> Bob", "Bob -[KNOWS]-> Dee"}}, {"u2", {"Ann -[LIKES]-> Cy"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    server.clear_requests();
    const auto facts = run_task(client.traverse({.seeds = seeds, .user_id = c.user}));
    EXPECT_EQ(server.requests().size(), 1u);
    std::vector<std::string> texts;
    for (const KnowledgeFact& fact : facts) {
      texts.push_back(fact.text);
      EXPECT_EQ(fact.metadata["kg_user_id"], c.user) << fact.text;
    }
    EXPECT_EQ(texts, c.texts);
    // The same facts, in the same order and from the same seeds, as one traversal per seed.
    server.clear_requests();
    const auto one_by_one = run_task(per_seed.traverse({.seeds = seeds, .user_id = c.user}));
    EXPECT_EQ(server.requests().size(), seeds.size());
    EXPECT_EQ(seeded_fact_lines(facts), seeded_fact_lines(one_by_one));
  }

  // A failure of the one request is the traversal's failure, as the store raised it.
  server.inject_fault({.kind = "traverse_relationships", .code = "Neo.TransientError.General.Unavailable"});
  EXPECT_THROW(run_task(client.traverse({.seeds = seeds, .user_id = "u1"})), vesk_datastore::TransientError);
}

}  // namespace
}  // namespace vesk_memory::knowledge
