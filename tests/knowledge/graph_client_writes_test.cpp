// GraphDataStoreKnowledgeClient's writes against a recording store: the calls it makes, in
// order, with their exact parameter mappings.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph_fake_store.hpp"
#include "host/errors.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"
#include "vesk_memory/knowledge/stores/graph_query_texts.hpp"
#include "vesk_memory/knowledge/stores/graph_storage_rules.hpp"

namespace vesk_memory::knowledge {
namespace graph_client_writes_test {
namespace {

using host::Json;
using graph_testing::FakeGraphStore;
using graph_testing::StoreCall;
using test_support::run_task;
namespace texts = graph_query_texts;
namespace rules = graph_storage;

// The name of one of the client's texts, for readable expectations.
std::string name_of(const std::string& wanted) {
  const std::pair<const char*, const std::string& (*)()> all[] = {
      {"fetch_contribution_nodes", texts::fetch_contribution_nodes},
      {"fetch_contribution_nodes_with_app_id", texts::fetch_contribution_nodes_with_app_id},
      {"fetch_contribution_relationships", texts::fetch_contribution_relationships},
      {"fetch_contribution_relationships_with_app_id", texts::fetch_contribution_relationships_with_app_id},
      {"update_node_owners", texts::update_node_owners},
      {"update_node_owners_with_app_id", texts::update_node_owners_with_app_id},
      {"update_relationship_owners", texts::update_relationship_owners},
      {"update_relationship_owners_with_app_id", texts::update_relationship_owners_with_app_id},
      {"delete_relationship_by_key", texts::delete_relationship_by_key},
      {"delete_relationship_by_key_with_app_id", texts::delete_relationship_by_key_with_app_id},
      {"delete_orphan_node_by_id", texts::delete_orphan_node_by_id},
      {"delete_orphan_node_by_id_with_app_id", texts::delete_orphan_node_by_id_with_app_id},
      {"upsert_owned_node", texts::upsert_owned_node},
      {"upsert_owned_relationship", texts::upsert_owned_relationship},
  };
  for (const auto& [name, text] : all)
    if (text() == wanted) return name;
  return "?";
}

// Each call as one line: "<operation or text name> <parameters as ordered JSON>".
std::vector<std::string> lines(const FakeGraphStore& store, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < store.calls.size(); ++i) {
    const StoreCall& call = store.calls[i];
    out.push_back((call.operation == "query" ? name_of(call.text) : call.operation) + " " + call.parameters.dump());
  }
  return out;
}

std::string key(const char* source, Json user, Json agent) { return rules::build_identity_key(source, user, agent); }

// The storage id of a person of user u1 (in `app`, when given).
std::string person_id(const char* raw_id, std::optional<std::string> app = std::nullopt) {
  return rules::build_storage_node_id({.app_id = std::move(app), .user_id = "u1", .node_type = "Person", .raw_node_id = raw_id});
}

GraphContribution row_contribution() {
  return GraphContribution{
      .source_id = "kg-memory-row:m1",
      .user_id = "u1",
      .agent_id = "a1",
      .nodes = {vesk_core::Node{.id = "Ann", .type = "Person"}, vesk_core::Node{.id = "Bob", .type = "Person"}},
      .edges = {vesk_core::Edge{.source_id = "Ann", .target_id = "Bob", .type = "KNOWS"}},
      .metadata = {{"app_id", " x "}, {"memory_id", "m1"}}};
}

TEST(GraphClientConstruction, RefusesANullStore) {
  try {
    GraphDataStoreKnowledgeClient client(nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const host::AttributeError& e) {
    EXPECT_EQ(e.message(), "graph_data_store must expose a callable query method");
  }
}

TEST(GraphClientUpsert, WritesNodesThenRelationshipsEachWithItsOwnerForTheStoreToAppend) {
  auto store = std::make_shared<FakeGraphStore>();
  GraphDataStoreKnowledgeClient client(store);
  run_task(client.upsert_contribution(row_contribution()));

  // The app id is stored trimmed, as lookups and deletes resolve it; the owner lists are not
  // among the properties: the store appends the row to them.
  const std::string ann = person_id("Ann", "x");
  const std::string bob = person_id("Bob", "x");
  const std::string mine = key("kg-memory-row:m1", "u1", "a1");
  const Json common = {{"app_id", "x"}, {"memory_id", "m1"}, {"graph_namespace", "memory"},
                       {"kg_source_id", "kg-memory-row:m1"}, {"kg_user_id", "u1"}, {"kg_agent_id", "a1"}};
  auto properties = [&](std::optional<const char*> name) {
    Json written = name ? Json{{"name", *name}} : Json::object();
    for (const auto& [k, v] : common.items()) written[k] = v;
    return written;
  };
  auto owned = [&](Json parameters) {
    parameters["owner_source_id"] = "kg-memory-row:m1";
    parameters["owner_identity_key"] = mine;
    return parameters;
  };
  const std::vector<std::string> expected = {
      "upsert_owned_node " + owned({{"node_id", ann}, {"properties", properties("Ann")}}).dump(),
      "upsert_owned_node " + owned({{"node_id", bob}, {"properties", properties("Bob")}}).dump(),
      "upsert_owned_relationship " +
          owned({{"source_id", ann}, {"target_id", bob}, {"type", "KNOWS"}, {"properties", properties(std::nullopt)}})
              .dump(),
  };
  EXPECT_EQ(lines(*store), expected);
}

TEST(GraphClientUpsert, WritesOneStatementPerRecordAndANodeForEveryUnlistedEndpoint) {
  struct Case {
    const char* name;
    GraphContribution contribution;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"empty", {.source_id = "s"}, {}},
      {"nodes only", {.source_id = "s", .nodes = {vesk_core::Node{.id = "a", .type = "T"}}}, {"upsert_owned_node"}},
      {"unlisted endpoints",
       {.source_id = "s",
        .nodes = {vesk_core::Node{.id = "a", .type = "T"}},
        .edges = {vesk_core::Edge{.source_id = "a", .target_id = "b", .type = "R"},
                  vesk_core::Edge{.source_id = "b", .target_id = "c", .type = "R"}}},
       {"upsert_owned_node", "upsert_owned_node", "upsert_owned_node", "upsert_owned_relationship",
        "upsert_owned_relationship"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeGraphStore>();
    GraphDataStoreKnowledgeClient client(store);
    run_task(client.upsert_contribution(c.contribution));
    std::vector<std::string> statements;
    for (const StoreCall& call : store->calls) statements.push_back(name_of(call.text));
    EXPECT_EQ(statements, c.statements);
  }
}

TEST(GraphClientUpsert, AnUnlistedEndpointIsNamedAndTypedByTheEdgesHint) {
  auto store = std::make_shared<FakeGraphStore>();
  GraphDataStoreKnowledgeClient client(store);
  run_task(client.upsert_contribution(
      {.source_id = "s",
       .user_id = "u1",
       .nodes = {vesk_core::Node{.id = "Ann", .type = "Person"}},
       .edges = {vesk_core::Edge{.source_id = "Ann", .target_id = " Acme ", .type = "WORKS_AT",
                                 .metadata = {{"target_type", " Company "}}},
                 vesk_core::Edge{.source_id = " Acme ", .target_id = "Lisbon", .type = "IN"}}}));
  const std::string acme =
      rules::build_storage_node_id({.user_id = "u1", .node_type = "Company", .raw_node_id = " Acme "});
  const std::string lisbon =
      rules::build_storage_node_id({.user_id = "u1", .node_type = "entity", .raw_node_id = "Lisbon"});
  ASSERT_EQ(store->calls.size(), 5u);
  EXPECT_EQ(store->calls[1].parameters["node_id"], acme);
  EXPECT_EQ(store->calls[1].parameters["properties"]["name"], "Acme");
  EXPECT_EQ(store->calls[2].parameters["node_id"], lisbon);
  // The second edge meets Acme as the node the first one made.
  EXPECT_EQ(store->calls[4].parameters["source_id"], acme);
  EXPECT_EQ(store->calls[4].parameters["target_id"], lisbon);
}

TEST(GraphClientUpsert, StoresMixedListsAsJsonTextAndLeavesNullsAndTheIdOut) {
  auto store = std::make_shared<FakeGraphStore>();
  GraphDataStoreKnowledgeClient client(store);
  run_task(client.upsert_contribution(
      {.source_id = "s",
       .nodes = {vesk_core::Node{.id = "a", .type = "T",
                                 .metadata = {{"tags", {1, "x"}}, {"gone", nullptr}, {"id", "elsewhere"}}}}}));
  const Json properties = store->calls.back().parameters["properties"];
  EXPECT_EQ(properties["tags"], "[1, \"x\"]");
  EXPECT_FALSE(properties.contains("gone"));
  EXPECT_FALSE(properties.contains("id"));          // a property must not move the node
  EXPECT_FALSE(properties.contains("kg_user_id"));  // a null user is not written
}

TEST(GraphClientUpsert, AFailedWriteStopsAndLeavesEarlierWrites) {
  auto store = std::make_shared<FakeGraphStore>();
  store->fail_query_at = 2;
  GraphDataStoreKnowledgeClient client(store);
  EXPECT_THROW(run_task(client.upsert_contribution(row_contribution())), host::RuntimeError);
  EXPECT_EQ(store->calls.size(), 2u);
}

TEST(GraphClientDelete, ChoosesTheVariantAndScopeFromTheTargetMetadata) {
  struct Case {
    const char* name;
    Json metadata;
    std::string relationships;
    std::string nodes;
  };
  const Case cases[] = {
      {"no scope", Json::object(),
       "fetch_contribution_relationships {\"source_id\":\"s1\",\"graph_namespace\":\"memory\"}",
       "fetch_contribution_nodes {\"source_id\":\"s1\",\"graph_namespace\":\"memory\"}"},
      {"namespace and app, trimmed", {{"graph_namespace", " other "}, {"app_id", " x "}},
       "fetch_contribution_relationships_with_app_id {\"source_id\":\"s1\",\"graph_namespace\":\"other\",\"app_id\":\"x\"}",
       "fetch_contribution_nodes_with_app_id {\"source_id\":\"s1\",\"graph_namespace\":\"other\",\"app_id\":\"x\"}"},
      {"blank app and a number namespace", {{"graph_namespace", 5}, {"app_id", "  "}},
       "fetch_contribution_relationships {\"source_id\":\"s1\",\"graph_namespace\":\"memory\"}",
       "fetch_contribution_nodes {\"source_id\":\"s1\",\"graph_namespace\":\"memory\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeGraphStore>();
    GraphDataStoreKnowledgeClient client(store);
    run_task(client.delete_contribution({.memory_id = "m1", .source_id = "s1", .metadata = c.metadata}));
    EXPECT_EQ(lines(*store), (std::vector<std::string>{c.relationships, c.nodes}));
  }
}

TEST(GraphClientDelete, DetachesEachRecordByItsRemainingOwners) {
  const std::string k1 = key("s1", "u1", nullptr);
  const std::string k2 = key("s2", "u2", nullptr);
  const Json rel = {{"source_id", "A"}, {"type", "R"}, {"target_id", "B"}};
  auto with_properties = [](Json record, Json properties) {
    record["properties"] = std::move(properties);
    return record;
  };
  const Json cleared = {{"node_id", "n"}, {"owner_source_ids", Json::array()}, {"owner_identity_keys", Json::array()},
                        {"primary_source_id", nullptr}, {"primary_user_id", nullptr}, {"primary_agent_id", nullptr},
                        {"graph_namespace", "memory"}};
  struct Case {
    const char* name;
    std::vector<Json> relationships;
    std::vector<Json> nodes;
    std::vector<Json> orphan_rows;
    std::vector<std::string> detaches;
  };
  const Case cases[] = {
      {"relationship keeps its other owner",
       {with_properties(rel, {{"kg_owner_source_ids", {"s1", "s2"}}, {"kg_owner_identity_keys", {k1, k2}}})}, {}, {},
       {"update_relationship_owners " +
        Json({{"source_id", "A"}, {"relation_type", "R"}, {"target_id", "B"}, {"owner_source_ids", {"s2"}},
              {"owner_identity_keys", {k2}}, {"graph_namespace", "memory"}, {"primary_source_id", "s2"},
              {"primary_user_id", "u2"}, {"primary_agent_id", nullptr}}).dump()}},
      {"relationship loses its last owner",
       {with_properties(rel, {{"kg_owner_source_ids", {"s1"}}, {"kg_owner_identity_keys", {k1}}})}, {}, {},
       {"delete_relationship_by_key " +
        Json({{"source_id", "A"}, {"relation_type", "R"}, {"target_id", "B"}, {"graph_namespace", "memory"}}).dump()}},
      {"relationship without properties or type", {{{"source_id", "A"}, {"target_id", "B"}}}, {}, {},
       {"delete_relationship_by_key " +
        Json({{"source_id", "A"}, {"relation_type", ""}, {"target_id", "B"}, {"graph_namespace", "memory"}}).dump()}},
      {"node keeps its other owner", {},
       {{{"id", "n"}, {"properties", {{"kg_owner_source_ids", {"s1", "s2"}}, {"kg_owner_identity_keys", {k1, k2}}}}}}, {},
       {"update_node_owners " + Json({{"node_id", "n"}, {"owner_source_ids", {"s2"}}, {"owner_identity_keys", {k2}},
                                      {"graph_namespace", "memory"}, {"primary_source_id", "s2"},
                                      {"primary_user_id", "u2"}, {"primary_agent_id", nullptr}}).dump()}},
      {"orphan node is deleted", {}, {{{"id", "n"}, {"properties", {{"kg_source_id", "s1"}}}}}, {{{"deleted", 1}}},
       {"delete_orphan_node_by_id " + Json({{"node_id", "n"}, {"graph_namespace", "memory"}}).dump()}},
      {"linked node is kept without owners", {}, {{{"id", "n"}, {"properties", {{"kg_source_id", "s1"}}}}},
       {{{"deleted", 0}}},
       {"delete_orphan_node_by_id " + Json({{"node_id", "n"}, {"graph_namespace", "memory"}}).dump(),
        "update_node_owners " + cleared.dump()}},
      {"orphan delete without rows", {}, {{{"id", "n"}}}, {},
       {"delete_orphan_node_by_id " + Json({{"node_id", "n"}, {"graph_namespace", "memory"}}).dump(),
        "update_node_owners " + cleared.dump()}},
      {"node without id", {}, {{{"id", ""}, {"properties", {{"kg_source_id", "s1"}}}}}, {}, {}},
      {"remaining keys all malformed", {},
       {{{"id", "n"}, {"properties", {{"kg_owner_source_ids", {"s1", "s2"}}, {"kg_owner_identity_keys", {k1, "bad"}}}}}},
       {},
       {"update_node_owners " + Json({{"node_id", "n"}, {"owner_source_ids", {"s2"}},
                                      {"owner_identity_keys", Json::array()}, {"graph_namespace", "memory"},
                                      {"primary_source_id", nullptr}, {"primary_user_id", nullptr},
                                      {"primary_agent_id", nullptr}}).dump()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeGraphStore>();
    store->rows_by_text[texts::fetch_contribution_relationships()] = c.relationships;
    store->rows_by_text[texts::fetch_contribution_nodes()] = c.nodes;
    store->rows_by_text[texts::delete_orphan_node_by_id()] = c.orphan_rows;
    GraphDataStoreKnowledgeClient client(store);
    run_task(client.delete_contribution({.memory_id = "m1", .source_id = "s1"}));
    EXPECT_EQ(lines(*store, 2), c.detaches);
  }
}

TEST(GraphClientReplace, DetachesOnlyWhatTheNewStateDropsThenUpserts) {
  auto store = std::make_shared<FakeGraphStore>();
  const std::string ann = person_id("Ann");
  const std::string bob = person_id("Bob");
  const std::string old = person_id("Old");
  store->rows_by_text[texts::fetch_contribution_relationships()] = {
      {{"source_id", ann}, {"type", "KNOWS"}, {"target_id", bob}, {"properties", {{"kg_source_id", "kg-memory-row:m1"}}}},
      {{"source_id", ann}, {"type", "KNOWS"}, {"target_id", old}, {"properties", {{"kg_source_id", "kg-memory-row:m1"}}}}};
  store->rows_by_text[texts::fetch_contribution_nodes()] = {
      {{"id", ann}, {"properties", {{"kg_source_id", "kg-memory-row:m1"}}}},
      {{"id", old}, {"properties", {{"kg_source_id", "kg-memory-row:m1"}}}}};
  store->rows_by_text[texts::delete_orphan_node_by_id()] = {{{"deleted", 1}}};
  GraphDataStoreKnowledgeClient client(store);
  GraphContribution next = row_contribution();
  next.metadata = {{"memory_id", "m1"}};
  run_task(client.replace_contribution(next));

  std::vector<std::string> names;
  for (const StoreCall& call : store->calls) names.push_back(name_of(call.text));
  EXPECT_EQ(names, (std::vector<std::string>{"fetch_contribution_relationships", "fetch_contribution_nodes",
                                             "delete_relationship_by_key", "delete_orphan_node_by_id",
                                             "upsert_owned_node", "upsert_owned_node", "upsert_owned_relationship"}));
  EXPECT_EQ(store->calls[2].parameters["target_id"], old);
  EXPECT_EQ(store->calls[3].parameters["node_id"], old);
}

}  // namespace
}  // namespace graph_client_writes_test
}  // namespace vesk_memory::knowledge
