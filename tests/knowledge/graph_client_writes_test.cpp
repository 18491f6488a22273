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
  // Pairs a readable label with the function that returns the statement text. The recorded call
  // holds only the text, so the label is found by comparing whole texts; a new client statement
  // needs its row here before expectations can name it.
  const std::pair<const char*, const std::string& (*)()> all[] = {
      {"fetch_contribution_nodes", texts::fetch_contribution_nodes},
      {"fetch_contribution_nodes_with_app_id", texts::fetch_contribution_nodes_with_app_id},
      {"fetch_contribution_relationships", texts::fetch_contribution_relationships},
      {"fetch_contribution_relationships_with_app_id", texts::fetch_contribution_relationships_with_app_id},
      {"detach_node_owner", texts::detach_node_owner},
      {"detach_node_owner_with_app_id", texts::detach_node_owner_with_app_id},
      {"detach_relationship_owner", texts::detach_relationship_owner},
      {"detach_relationship_owner_with_app_id", texts::detach_relationship_owner_with_app_id},
      {"upsert_owned_node", texts::upsert_owned_node},
      {"upsert_owned_relationship", texts::upsert_owned_relationship},
  };
  // The first equal text wins, so the labels stay unambiguous only while no two functions return
  // the same text.
  for (const auto& [name, text] : all)
    if (text() == wanted) return name;
  // An unlisted text becomes "?" instead of an error, so it shows up as a mismatch in the compared
  // list.
  return "?";
}

// Each call as one line: "<operation or text name> <parameters as ordered JSON>".
std::vector<std::string> lines(const FakeGraphStore& store, std::size_t from = 0) {
  // `from` leaves out leading calls: the detach cases pass 2 to skip the two fetches. When nothing
  // was recorded past `from`, the result is empty, which is what a case expecting no detach
  // compares against.
  std::vector<std::string> out;
  for (std::size_t i = from; i < store.calls.size(); ++i) {
    const StoreCall& call = store.calls[i];
    // Calls other than "query" keep their operation name, so a write that went round the client's
    // own texts would still appear in the list. The parameters are compared as dumped text, which
    // makes the order of their keys part of each expectation.
    out.push_back((call.operation == "query" ? name_of(call.text) : call.operation) + " " + call.parameters.dump());
  }
  return out;
}

// User and agent are Json rather than strings so that a test can pass nullptr and get a key whose
// field is null.
std::string key(const char* source, Json user, Json agent) { return rules::build_identity_key(source, user, agent); }

// The storage id of a person of user u1 (in `app`, when given).
std::string person_id(const char* raw_id, std::optional<std::string> app = std::nullopt) {
  // Takes the id from the same rule function the expectations rely on elsewhere, so these tests do
  // not pin the spelling of the id itself. With and without an app id are separate cases: the
  // replace test below needs the form without one.
  return rules::build_storage_node_id({.app_id = std::move(app), .user_id = "u1", .node_type = "Person", .raw_node_id = raw_id});
}

// Two people and one relationship, which the client turns into three statements. The blanks around
// the app id matter: the upsert test expects "x" both in the parameters and in the ids built from
// them.
GraphContribution row_contribution() {
  return GraphContribution{
      .source_id = "kg-memory-row:m1",
      .user_id = "u1",
      .agent_id = "a1",
      .nodes = {vesk_core::Node{.id = "Ann", .type = "Person"}, vesk_core::Node{.id = "Bob", .type = "Person"}},
      .edges = {vesk_core::Edge{.source_id = "Ann", .target_id = "Bob", .type = "KNOWS"}},
      .metadata = {{"app_id", " x "}, {"memory_id", "m1"}}};
}

// The refusal has to come from the constructor, before any write is tried. Reaching the line after
// it records a failure, and an exception of another type is not caught here, so it fails the test
// too.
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
  // The order here is deliberate for the text comparison: the contribution's own metadata first,
  // then the namespace, then the fields naming the writer.
  const Json common = {{"app_id", "x"}, {"memory_id", "m1"}, {"graph_namespace", "memory"},
                       {"kg_source_id", "kg-memory-row:m1"}, {"kg_user_id", "u1"}, {"kg_agent_id", "a1"}};
  // A node's name precedes the common properties. Passing nullopt gives the relationship form,
  // which has no name.
  auto properties = [&](std::optional<const char*> name) {
    Json written = name ? Json{{"name", *name}} : Json::object();
    for (const auto& [k, v] : common.items()) written[k] = v;
    return written;
  };
  // Adds the owner fields after the record's own parameters, the same way for nodes and
  // relationships.
  auto owned = [&](Json parameters) {
    parameters["owner_source_id"] = "kg-memory-row:m1";
    parameters["owner_identity_key"] = mine;
    return parameters;
  };
  // A node also names its id's earlier form and who may have written it there, to be adopted.
  auto owned_node = [&](const std::string& id, const char* name, const char* earlier_id) {
    Json parameters = owned({{"node_id", id}, {"properties", properties(name)}});
    parameters["earlier_node_id"] = earlier_id;
    parameters["graph_namespace"] = "memory";
    parameters["app_id"] = "x";
    // An identity key is JSON text that ends with the user, so this tail fits a key of u1 whatever
    // its source or agent. The closing quote and brace are part of it: a key for user "u12" does
    // not end this way.
    parameters["owner_user_tail"] = R"(,"user_id":"u1"})";
    return parameters;
  };
  // The earlier ids are written out by hand: lower case, and without the app id, which travels as
  // a parameter of its own.
  const std::vector<std::string> expected = {
      "upsert_owned_node " + owned_node(ann, "Ann", "memory:u1:person:ann").dump(),
      "upsert_owned_node " + owned_node(bob, "Bob", "memory:u1:person:bob").dump(),
      "upsert_owned_relationship " +
          owned({{"source_id", ann}, {"target_id", bob}, {"type", "KNOWS"}, {"properties", properties(std::nullopt)}})
              .dump(),
  };
  // Comparing the whole list fixes the count and the order as well: both nodes come before the
  // relationship that joins them.
  EXPECT_EQ(lines(*store), expected);
}

TEST(GraphClientUpsert, WritesOneStatementPerRecordAndANodeForEveryUnlistedEndpoint) {
  struct Case {
    const char* name;
    GraphContribution contribution;
    std::vector<std::string> statements;
  };
  // In the last case "b" is an endpoint of both edges but is written once: "a", "b" and "c" make
  // three node statements, followed by two relationships. The empty contribution must not reach
  // the store at all.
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
    // Only the kind of each statement is kept; the parameters are checked by the other upsert
    // tests.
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
  // The hint's blanks are trimmed from the type, while the endpoint goes into the id rule as the
  // edge gave it. The stored name, checked below, is trimmed.
  const std::string acme =
      rules::build_storage_node_id({.user_id = "u1", .node_type = "Company", .raw_node_id = " Acme "});
  // No edge gives a type hint for Lisbon, so it falls back to "entity".
  const std::string lisbon =
      rules::build_storage_node_id({.user_id = "u1", .node_type = "entity", .raw_node_id = "Lisbon"});
  // Stops the test here if calls are missing, since the checks below index into them. The order is
  // Ann, Acme, Lisbon, then Ann to Acme, then Acme to Lisbon.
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
  // The list holds a number and a string, so it is stored as one string; the blank after the comma
  // belongs to the expected form.
  EXPECT_EQ(properties["tags"], "[1, \"x\"]");
  EXPECT_FALSE(properties.contains("gone"));
  EXPECT_FALSE(properties.contains("id"));          // a property must not move the node
  EXPECT_FALSE(properties.contains("kg_user_id"));  // a null user is not written
}

TEST(GraphClientUpsert, AFailedWriteStopsAndLeavesEarlierWrites) {
  auto store = std::make_shared<FakeGraphStore>();
  // The second of the three statements is Bob's node, so Ann's has already gone through when the
  // failure comes.
  store->fail_query_at = 2;
  GraphDataStoreKnowledgeClient client(store);
  EXPECT_THROW(run_task(client.upsert_contribution(row_contribution())), host::RuntimeError);
  // The failed call is counted too. Two calls mean that the relationship was never sent and that
  // nothing was sent to undo Ann's node.
  EXPECT_EQ(store->calls.size(), 2u);
}

TEST(GraphClientDelete, ChoosesTheVariantAndScopeFromTheTargetMetadata) {
  struct Case {
    const char* name;
    Json metadata;
    std::string relationships;
    std::string nodes;
  };
  // A namespace that is not a string falls back to "memory", and an app id that is blank after
  // trimming counts as none, which also selects the statement without an app id.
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
    // The store has no rows to return here, so the two fetches, relationships first, are the whole
    // delete.
    EXPECT_EQ(lines(*store), (std::vector<std::string>{c.relationships, c.nodes}));
  }
}

TEST(GraphClientDelete, DetachesEachRecordInOneStatementNamingTheOwnersItRead) {
  // The store filters the lists and deletes what is left without owners; the client names
  // the source, its keys in any form and the keys that do not parse (to drop), and the owner
  // behind every other key it read (to choose the primary owner from).
  const std::string k1 = key("s1", "u1", nullptr);
  const std::string k2 = key("s2", "u2", nullptr);
  // Names the same owner as k1 but is a different string, so comparing with a freshly built key
  // would miss it. The client has to pass it on exactly as read for the store to find it in the
  // list.
  const std::string k1_spaced = R"({"agent_id": null, "source_id": "s1", "user_id": "u1"})";
  // The stretch of a key that names the source, between the agent before it and the user after it.
  // It fits keys of s1 for other users and agents, while the quotes keep a source such as "s10"
  // from matching.
  const std::string s1_part = R"(,"source_id":"s1","user_id":)";
  const Json rel = {{"source_id", "A"}, {"type", "R"}, {"target_id", "B"}};
  const Json u2_owner = {{"source_id", "s2"}, {"user_id", "u2"}, {"agent_id", nullptr}};
  auto with_properties = [](Json record, Json properties) {
    record["properties"] = std::move(properties);
    return record;
  };
  // Builds the expected line for one detach. `own` identifies the record and comes first; the
  // fields shared by both kinds follow in the order the client sends them.
  auto detach = [&](const char* kind, Json own, Json dropped, Json owners, Json derived) {
    own["owner_source_id"] = "s1";
    own["owner_identity_part"] = s1_part;
    own["dropped_identity_keys"] = std::move(dropped);
    own["identity_owners"] = std::move(owners);
    own["derived_identity_keys"] = std::move(derived);
    own["owner_collection_cleared"] = {{"kg_owner_collection:s1", nullptr}};
    own["graph_namespace"] = "memory";
    return std::string(kind) + " " + own.dump();
  };
  // Fetched rows call the relationship's type "type", but the detach parameter is "relation_type".
  const Json rel_key = {{"source_id", "A"}, {"relation_type", "R"}, {"target_id", "B"}};
  struct Case {
    const char* name;
    std::vector<Json> relationships;
    std::vector<Json> nodes;
    std::vector<std::string> detaches;
  };
  // A record without owner lists yields its key from the primary owner fields: s1 and u1 with no
  // agent give k1, listed both as dropped and as derived. A missing type is sent as an empty
  // string, and a node with an empty id is passed over.
  const Case cases[] = {
      {"relationship of two owners",
       {with_properties(rel, {{"kg_owner_source_ids", {"s1", "s2"}}, {"kg_owner_identity_keys", {k1, k2}}})}, {},
       {detach("detach_relationship_owner", rel_key, {k1}, {{k2, u2_owner}}, Json::array())}},
      {"relationship without properties or type", {{{"source_id", "A"}, {"target_id", "B"}}}, {},
       {detach("detach_relationship_owner", {{"source_id", "A"}, {"relation_type", ""}, {"target_id", "B"}},
               Json::array(), Json::object(), Json::array())}},
      {"node of two owners, the source's key also in another form", {},
       {{{"id", "n"}, {"properties", {{"kg_owner_source_ids", {"s1", "s2"}}, {"kg_owner_identity_keys", {k1_spaced, k2}}}}}},
       {detach("detach_node_owner", {{"node_id", "n"}}, {k1_spaced}, {{k2, u2_owner}}, Json::array())}},
      {"node without owner lists stands for the key of its primary owner", {},
       {{{"id", "n"}, {"properties", {{"kg_source_id", "s1"}, {"kg_user_id", "u1"}}}}},
       {detach("detach_node_owner", {{"node_id", "n"}}, {k1}, Json::object(), {k1})}},
      {"node without id", {}, {{{"id", ""}, {"properties", {{"kg_source_id", "s1"}}}}}, {}},
      {"a key that does not parse is dropped", {},
       {{{"id", "n"}, {"properties", {{"kg_owner_source_ids", {"s1", "s2"}}, {"kg_owner_identity_keys", {k1, "bad"}}}}}},
       {detach("detach_node_owner", {{"node_id", "n"}}, {k1, "bad"}, Json::object(), Json::array())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeGraphStore>();
    store->rows_by_text[texts::fetch_contribution_relationships()] = c.relationships;
    store->rows_by_text[texts::fetch_contribution_nodes()] = c.nodes;
    GraphDataStoreKnowledgeClient client(store);
    run_task(client.delete_contribution({.memory_id = "m1", .source_id = "s1"}));
    // Starts after the two fetches, leaving just the detaches.
    EXPECT_EQ(lines(*store, 2), c.detaches);
  }
}

// The stored state has Ann, Old, and Ann's relationships to Bob and to Old; the new one has Ann,
// Bob and the relationship between them. What both share is not detached first, only written
// again.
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
  GraphDataStoreKnowledgeClient client(store);
  GraphContribution next = row_contribution();
  // Drops the app id from the metadata. With it, the new ids would differ from the stored ones
  // built above, and the fetches would use the texts with an app id, for which no rows are set.
  next.metadata = {{"memory_id", "m1"}};
  run_task(client.replace_contribution(next));

  std::vector<std::string> names;
  for (const StoreCall& call : store->calls) names.push_back(name_of(call.text));
  // The relationship to Old is detached before Old itself, and both detaches come before the first
  // upsert.
  EXPECT_EQ(names, (std::vector<std::string>{"fetch_contribution_relationships", "fetch_contribution_nodes",
                                             "detach_relationship_owner", "detach_node_owner",
                                             "upsert_owned_node", "upsert_owned_node", "upsert_owned_relationship"}));
  EXPECT_EQ(store->calls[2].parameters["target_id"], old);
  EXPECT_EQ(store->calls[3].parameters["node_id"], old);
}

}  // namespace
}  // namespace graph_client_writes_test
}  // namespace vesk_memory::knowledge
