// GraphDataStoreKnowledgeClient over a graph written before user parts of node ids carried a
// digest: rows added after the upgrade find the entities the earlier rows stored, one node per
// entity, and traversals answer as over a graph written all at once; an earlier node several
// users shared is never merged into one user's; writers on two clients at once make one node
// and lose no owner. On the Neo4j stand-in, and against a real Neo4j when
// VESK_TEST_NEO4J_URI is set (VESK_TEST_NEO4J_USER, default "neo4j", VESK_TEST_NEO4J_PASSWORD),
// where every user id is fresh and every row is deleted at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/uuid.hpp"
#include "support/neo4j_server.hpp"
#include "support/run_task.hpp"
#include "vesk_datastore/graph/neo4j_graph_data_store.hpp"
#include "vesk_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"
#include "vesk_memory/knowledge/stores/graph_query_texts.hpp"
#include "vesk_memory/knowledge/stores/graph_storage_rules.hpp"

namespace vesk_memory::knowledge {
namespace graph_client_upgrade_test {
namespace {

using host::Json;
using test_support::Neo4jServer;
using test_support::run_task;
using vesk_datastore::Neo4jGraphDataStore;

// ---- Rows -----------------------------------------------------------------------------------

struct Row {
  std::string memory_id;
  std::vector<vesk_core::Node> nodes;
  std::vector<vesk_core::Edge> edges;
};

vesk_core::Node entity(const char* id, const char* type) { return {.id = id, .type = type}; }
vesk_core::Edge link(const char* from, const char* type, const char* to) {
  return {.source_id = from, .target_id = to, .type = type};
}

// Four rows of one user that share entities (Ann, Bob, Tea) and one relationship (Ann KNOWS
// Bob); every endpoint is a node of its row.
const std::vector<Row>& shared_rows() {
  static const std::vector<Row> rows = {
      {"m1", {entity("Ann", "Person"), entity("Bob", "Person")}, {link("Ann", "KNOWS", "Bob")}},
      {"m2", {entity("Ann", "Person"), entity("Tea", "Drink")}, {link("Ann", "LIKES", "Tea")}},
      {"m3", {entity("Bob", "Person"), entity("Acme", "Company")}, {link("Bob", "WORKS_AT", "Acme")}},
      {"m4",
       {entity("Tea", "Drink"), entity("Assam", "Place"), entity("Ann", "Person"), entity("Bob", "Person")},
       {link("Tea", "GROWN_IN", "Assam"), link("Ann", "KNOWS", "Bob")}},
  };
  return rows;
}

// ---- The graph, on the stand-in or a real Neo4j ----------------------------------------------

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// One graph database for a test: the stand-in, or the real Neo4j of VESK_TEST_NEO4J_URI. Names
// it hands out are fresh per graph, so live runs never meet each other's records.
class UpgradeGraph {
 public:
  explicit UpgradeGraph(bool live) {
    if (live) {
      _options = {.uri = env_or("VESK_TEST_NEO4J_URI", ""), .user = env_or("VESK_TEST_NEO4J_USER", "neo4j"),
                  .password = env_or("VESK_TEST_NEO4J_PASSWORD", "")};
    } else {
      _server.emplace();
      _options = {.uri = _server->base_url(), .user = "neo4j", .password = "secret"};
    }
    _tag = host::uuid4().substr(0, 8);
  }

  std::shared_ptr<Neo4jGraphDataStore> store() const { return std::make_shared<Neo4jGraphDataStore>(_options); }
  Neo4jServer* server() { return _server ? &*_server : nullptr; }
  // `name` made unique to this graph.
  std::string fresh(const std::string& name) const { return name + "-" + _tag; }

 private:
  std::optional<Neo4jServer> _server;
  vesk_datastore::Neo4jGraphDataStoreOptions _options;
  std::string _tag;
};

// ---- Writing as the earlier version did ------------------------------------------------------

// The earlier form of a fragment, for the plain ASCII names these rows use: lower case, each
// run of other characters one "-", none at either end.
std::string earlier_fragment(const std::string& text) {
  std::string fragment;
  for (char c : text) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      fragment += lower;
    } else if (!fragment.empty() && fragment.back() != '-') {
      fragment += '-';
    }
  }
  while (!fragment.empty() && fragment.back() == '-') fragment.pop_back();
  return fragment;
}

std::string earlier_id(const std::string& user, const std::string& type, const std::string& raw) {
  return "memory:" + earlier_fragment(user) + ":" + earlier_fragment(type) + ":" + earlier_fragment(raw);
}

// Writes rows through the store's own node and relationship upserts with the earlier ids and
// properties: the row's metadata, the namespace "memory", the writer as primary owner and the
// owner lists grown by the writer. It remembers the lists it wrote, as the earlier version
// read them back before each write.
class EarlierWriter {
 public:
  explicit EarlierWriter(std::shared_ptr<Neo4jGraphDataStore> store) : _store(std::move(store)) {}

  host::Task<void> write(std::string source_id, std::string user_id, Row row) {
    const std::string identity = graph_storage::build_identity_key(source_id, user_id, "a1");
    auto owned = [&](Json& owners, Json properties) {
      if (owners.is_null()) owners = {{"sources", Json::array()}, {"keys", Json::array()}};
      if (std::find(owners["sources"].begin(), owners["sources"].end(), source_id) == owners["sources"].end())
        owners["sources"].push_back(source_id);
      if (std::find(owners["keys"].begin(), owners["keys"].end(), identity) == owners["keys"].end())
        owners["keys"].push_back(identity);
      properties["graph_namespace"] = "memory";
      properties["kg_source_id"] = source_id;
      properties["kg_user_id"] = user_id;
      properties["kg_agent_id"] = "a1";
      properties["kg_owner_source_ids"] = owners["sources"];
      properties["kg_owner_identity_keys"] = owners["keys"];
      return properties;
    };
    std::map<std::string, std::string> id_by_raw;
    for (const vesk_core::Node& node : row.nodes) {
      const std::string id = earlier_id(user_id, node.type, node.id);
      id_by_raw[node.id] = id;
      co_await _store->upsert_node(
          vesk_core::Node{.id = id, .type = node.type, .metadata = owned(_node_owners[id], {{"name", node.id}})});
    }
    // An endpoint the row does not list is typed by the edge's hint, else "entity"; the
    // relationship write makes it a node holding its id alone.
    auto endpoint = [&](const std::string& raw, const Json& metadata, const char* hint) {
      if (auto found = id_by_raw.find(raw); found != id_by_raw.end()) return found->second;
      return earlier_id(user_id, metadata.value(hint, "entity"), raw);
    };
    for (const vesk_core::Edge& edge : row.edges) {
      const std::string from = endpoint(edge.source_id, edge.metadata, "source_type");
      const std::string to = endpoint(edge.target_id, edge.metadata, "target_type");
      co_await _store->upsert_relationship(vesk_core::Edge{
          .source_id = from, .target_id = to, .type = edge.type,
          .metadata = owned(_relationship_owners[from + "|" + edge.type + "|" + to], Json::object())});
    }
  }

 private:
  std::shared_ptr<Neo4jGraphDataStore> _store;
  std::map<std::string, Json> _node_owners;
  std::map<std::string, Json> _relationship_owners;
};

// ---- Reading the graph back ------------------------------------------------------------------

// The records of `sources`, read with the client's own fetches: one line per node (its name
// and owners) and per relationship (its ends' names, type and owners), sorted, with `tag`
// taken out of the owners. Two nodes of one entity give two lines.
std::vector<std::string> graph_summary(Neo4jGraphDataStore& store, const std::vector<std::string>& sources,
                                       const std::string& tag) {
  auto owners_of = [&](const Json& properties) {
    std::vector<std::string> owners;
    for (const Json& owner : properties.value("kg_owner_source_ids", Json::array())) {
      std::string text = owner.get<std::string>();
      if (auto at = text.find(tag); at != std::string::npos) text.erase(at, tag.size());
      owners.push_back(text);
    }
    std::sort(owners.begin(), owners.end());
    return Json(owners).dump();
  };
  std::map<std::string, Json> nodes;          // by id
  std::map<std::string, Json> relationships;  // by key
  run_task([&]() -> host::Task<void> {
    for (const std::string& source : sources) {
      const Json parameters = {{"source_id", source}, {"graph_namespace", "memory"}};
      for (const Json& row : co_await store.query(graph_query_texts::fetch_contribution_nodes(), parameters))
        nodes[row["id"].get<std::string>()] = row["properties"];
      for (const Json& row : co_await store.query(graph_query_texts::fetch_contribution_relationships(), parameters)) {
        relationships[row["source_id"].get<std::string>() + "|" + row["type"].get<std::string>() + "|" +
                      row["target_id"].get<std::string>()] = row;
      }
    }
  }());
  auto name_of = [&](const Json& id) {
    const auto found = nodes.find(id.get<std::string>());
    return found == nodes.end() ? "?" + id.get<std::string>() : found->second.value("name", "?");
  };
  std::vector<std::string> lines;
  for (const auto& [id, properties] : nodes) lines.push_back("node " + properties.value("name", "?") + " " + owners_of(properties));
  for (const auto& [key, row] : relationships) {
    lines.push_back("rel " + name_of(row["source_id"]) + " -" + row["type"].get<std::string>() + "-> " +
                    name_of(row["target_id"]) + " " + owners_of(row["properties"]));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What a user's traversals from these names find, as sorted fact texts.
std::vector<std::string> traversal_texts(GraphDataStoreKnowledgeClient& client, const std::string& user,
                                         const std::vector<std::string>& names) {
  std::vector<KnowledgeSeed> seeds;
  for (const std::string& name : names) seeds.push_back({.node_properties = {{"name", name}}, .seed_text = name});
  const auto facts = run_task(client.traverse({.seeds = seeds, .user_id = user, .top_k = 100}));
  std::vector<std::string> texts;
  for (const KnowledgeFact& fact : facts) texts.push_back(fact.text);
  std::sort(texts.begin(), texts.end());
  return texts;
}

GraphContribution contribution(const std::string& source_id, const std::string& user_id, const Row& row) {
  return {.source_id = source_id, .user_id = user_id, .agent_id = "a1", .nodes = row.nodes, .edges = row.edges};
}

// ---- The scenarios, for either graph ---------------------------------------------------------

struct GraphState {
  std::vector<std::string> summary;
  std::vector<std::string> traversals;
};

// The four shared rows, the first `earlier_rows` written as the earlier version did and the
// rest by the client; then, by the client, row m1 replaced and row m2 deleted. What the graph
// holds and what traversals find, after the writes and after the replace and delete.
std::pair<GraphState, GraphState> write_across_the_upgrade(UpgradeGraph& graph, std::size_t earlier_rows) {
  const std::string tag = graph.fresh("@split" + std::to_string(earlier_rows));
  const std::string user = "u1" + tag;
  auto source = [&](const std::string& memory_id) { return "kg-memory-row:" + memory_id + tag; };
  std::vector<std::string> sources;
  for (const Row& row : shared_rows()) sources.push_back(source(row.memory_id));
  const std::vector<std::string> seeds = {"Ann", "Tea", "Acme", "Cat"};

  auto store = graph.store();
  GraphDataStoreKnowledgeClient client(store);
  EarlierWriter earlier(store);
  for (std::size_t i = 0; i < shared_rows().size(); ++i) {
    const Row& row = shared_rows()[i];
    if (i < earlier_rows) {
      run_task(earlier.write(source(row.memory_id), user, row));
    } else {
      run_task(client.upsert_contribution(contribution(source(row.memory_id), user, row)));
    }
  }
  GraphState written{graph_summary(*store, sources, tag), traversal_texts(client, user, seeds)};

  run_task(client.replace_contribution(contribution(
      source("m1"), user, {"m1", {entity("Ann", "Person"), entity("Cat", "Cat")}, {link("Ann", "OWNS", "Cat")}})));
  run_task(client.delete_contribution({.memory_id = "m2", .source_id = source("m2")}));
  GraphState changed{graph_summary(*store, sources, tag), traversal_texts(client, user, seeds)};

  for (const std::string& id : sources) run_task(client.delete_contribution({.memory_id = "m", .source_id = id}));
  return {written, changed};
}

void expect_one_graph_across_the_upgrade(UpgradeGraph& graph) {
  const auto [all_after_written, all_after_changed] = write_across_the_upgrade(graph, 0);
  // The reference itself: one node per entity, the shared relationship once with both rows.
  EXPECT_EQ(all_after_written.summary,
            (std::vector<std::string>{
                R"(node Acme ["kg-memory-row:m3"])",
                R"(node Ann ["kg-memory-row:m1","kg-memory-row:m2","kg-memory-row:m4"])",
                R"(node Assam ["kg-memory-row:m4"])",
                R"(node Bob ["kg-memory-row:m1","kg-memory-row:m3","kg-memory-row:m4"])",
                R"(node Tea ["kg-memory-row:m2","kg-memory-row:m4"])",
                R"(rel Ann -KNOWS-> Bob ["kg-memory-row:m1","kg-memory-row:m4"])",
                R"(rel Ann -LIKES-> Tea ["kg-memory-row:m2"])",
                R"(rel Bob -WORKS_AT-> Acme ["kg-memory-row:m3"])",
                R"(rel Tea -GROWN_IN-> Assam ["kg-memory-row:m4"])",
            }));
  EXPECT_EQ(all_after_written.traversals,
            (std::vector<std::string>{"Ann -[KNOWS]-> Bob", "Ann -[LIKES]-> Tea", "Bob -[WORKS_AT]-> Acme",
                                      "Tea -[GROWN_IN]-> Assam"}));
  for (std::size_t earlier_rows = 1; earlier_rows <= shared_rows().size(); ++earlier_rows) {
    SCOPED_TRACE(std::to_string(earlier_rows) + " rows written before the upgrade");
    const auto [written, changed] = write_across_the_upgrade(graph, earlier_rows);
    EXPECT_EQ(written.traversals, all_after_written.traversals);
    EXPECT_EQ(changed.summary, all_after_changed.summary);
    EXPECT_EQ(changed.traversals, all_after_changed.traversals);
    // With every row written before, nothing was written after to adopt the nodes; they are
    // still one per entity.
    EXPECT_EQ(written.summary, all_after_written.summary);
  }
}

// "U1" and "u1" folded alike, so earlier rows of both met on one Ann. That node is neither
// user's alone: nobody adopts it, each user's later rows get a node of their own, and no
// traversal of one user finds what the other wrote.
void expect_a_shared_earlier_node_kept_apart(UpgradeGraph& graph) {
  const std::string upper = graph.fresh("U1");
  const std::string lower = graph.fresh("u1");
  ASSERT_EQ(earlier_fragment(upper), earlier_fragment(lower));
  auto source = [&](const char* memory_id) { return "kg-memory-row:" + graph.fresh(memory_id); };
  auto store = graph.store();
  GraphDataStoreKnowledgeClient client(store);
  EarlierWriter earlier(store);
  run_task(earlier.write(source("m1"), upper, {"m1", {entity("Ann", "Person"), entity("Zed", "Person")},
                                              {link("Ann", "KNOWS", "Zed")}}));
  run_task(earlier.write(source("m2"), lower, {"m2", {entity("Ann", "Person"), entity("Bob", "Person")},
                                              {link("Ann", "KNOWS", "Bob")}}));
  run_task(client.upsert_contribution(contribution(
      source("m3"), lower, {"m3", {entity("Ann", "Person"), entity("Tea", "Drink")}, {link("Ann", "LIKES", "Tea")}})));
  run_task(client.upsert_contribution(contribution(
      source("m4"), upper, {"m4", {entity("Ann", "Person"), entity("Gin", "Drink")}, {link("Ann", "LIKES", "Gin")}})));

  const std::vector<std::string> sources = {source("m1"), source("m2"), source("m3"), source("m4")};
  const auto summary = graph_summary(*store, sources, graph.fresh(""));
  // Three Anns: the earlier one both users' rows share, and one of each user's later rows.
  EXPECT_EQ(std::count_if(summary.begin(), summary.end(), [](const std::string& line) { return line.starts_with("node Ann "); }),
            3);
  EXPECT_NE(std::find(summary.begin(), summary.end(), R"(node Ann ["kg-memory-row:m1","kg-memory-row:m2"])"),
            summary.end());
  EXPECT_NE(std::find(summary.begin(), summary.end(), R"(node Ann ["kg-memory-row:m3"])"), summary.end());
  EXPECT_NE(std::find(summary.begin(), summary.end(), R"(node Ann ["kg-memory-row:m4"])"), summary.end());
  EXPECT_EQ(traversal_texts(client, lower, {"Ann"}), (std::vector<std::string>{"Ann -[KNOWS]-> Bob", "Ann -[LIKES]-> Tea"}));
  EXPECT_EQ(traversal_texts(client, upper, {"Ann"}), (std::vector<std::string>{"Ann -[KNOWS]-> Zed", "Ann -[LIKES]-> Gin"}));
  for (const std::string& id : sources) run_task(client.delete_contribution({.memory_id = "m", .source_id = id}));
}

// Two clients write rows naming one entity at once: `hold` (stand-in only) keeps both
// requests of `kind` waiting until both are in, so they meet; a real server meets them as it
// may. One node (and one relationship) carries both rows, whether the entity is new or
// stored under its earlier id.
void expect_one_node_from_two_writers(UpgradeGraph& graph, bool stored_before) {
  const std::string tag = graph.fresh(stored_before ? "@earlier" : "@new");
  const std::string user = "u1" + tag;
  auto source = [&](const char* memory_id) { return "kg-memory-row:" + std::string(memory_id) + tag; };
  const Row both = {"m", {entity("Ann", "Person"), entity("Bob", "Person")}, {link("Ann", "KNOWS", "Bob")}};
  auto store = graph.store();
  GraphDataStoreKnowledgeClient first(store);
  GraphDataStoreKnowledgeClient second(graph.store());
  if (stored_before) run_task(EarlierWriter(store).write(source("m0"), user, both));
  Neo4jServer* server = graph.server();
  if (server) server->hold("upsert_owned_node");
  run_task([&]() -> host::Task<void> {
    auto one = host::create_task(first.upsert_contribution(contribution(source("m1"), user, both)));
    auto other = host::create_task(second.upsert_contribution(contribution(source("m2"), user, both)));
    if (server) {
      co_await server->wait_for_waiting("upsert_owned_node", 2);
      server->open("upsert_owned_node");
    }
    co_await one.wait();
    co_await other.wait();
  }());
  std::vector<std::string> sources = {source("m1"), source("m2")};
  if (stored_before) sources.push_back(source("m0"));
  const std::string owners = stored_before ? R"(["kg-memory-row:m0","kg-memory-row:m1","kg-memory-row:m2"])"
                                           : R"(["kg-memory-row:m1","kg-memory-row:m2"])";
  EXPECT_EQ(graph_summary(*store, sources, tag),
            (std::vector<std::string>{"node Ann " + owners, "node Bob " + owners, "rel Ann -KNOWS-> Bob " + owners}));
  for (const std::string& id : sources) run_task(first.delete_contribution({.memory_id = "m", .source_id = id}));
}

// A row is deleted while another client writes a row naming the same records: the delete read
// the records when the first row alone owned them, and detaches after the second row was
// appended. The second row keeps them all.
void expect_a_detach_to_keep_an_owner_appended_meanwhile(UpgradeGraph& graph) {
  const std::string tag = graph.fresh("@race");
  const std::string user = "u1" + tag;
  auto source = [&](const char* memory_id) { return "kg-memory-row:" + std::string(memory_id) + tag; };
  const Row both = {"m", {entity("Ann", "Person"), entity("Bob", "Person")}, {link("Ann", "KNOWS", "Bob")}};
  auto store = graph.store();
  GraphDataStoreKnowledgeClient deleting(store);
  GraphDataStoreKnowledgeClient writing(graph.store());
  run_task(deleting.upsert_contribution(contribution(source("m1"), user, both)));
  Neo4jServer* server = graph.server();
  if (server) server->hold("detach_relationship_owner");
  run_task([&]() -> host::Task<void> {
    auto removal = host::create_task(deleting.delete_contribution({.memory_id = "m1", .source_id = source("m1")}));
    if (server) co_await server->wait_for_waiting("detach_relationship_owner", 1);
    co_await writing.upsert_contribution(contribution(source("m2"), user, both));
    if (server) server->open("detach_relationship_owner");
    co_await removal.wait();
  }());
  const std::vector<std::string> sources = {source("m1"), source("m2")};
  const std::string owners = R"(["kg-memory-row:m2"])";
  EXPECT_EQ(graph_summary(*store, sources, tag),
            (std::vector<std::string>{"node Ann " + owners, "node Bob " + owners, "rel Ann -KNOWS-> Bob " + owners}));
  EXPECT_EQ(traversal_texts(writing, user, {"Ann"}), std::vector<std::string>{"Ann -[KNOWS]-> Bob"});
  for (const std::string& id : sources) run_task(deleting.delete_contribution({.memory_id = "m", .source_id = id}));
}

// An earlier row linked Ann to Acme without listing Acme: the relationship write left Acme a
// node holding its id alone. A later row naming Acme the same way takes that node over, so
// a traversal from Ann reaches Bob through it, as on a graph written all after.
void expect_a_bare_earlier_endpoint_taken_over(UpgradeGraph& graph) {
  const vesk_core::Edge to_acme = {.source_id = "Ann", .target_id = "Acme", .type = "WORKS_AT",
                                   .metadata = {{"target_type", "Company"}}};
  const vesk_core::Edge bob_to_acme = {.source_id = "Bob", .target_id = "Acme", .type = "WORKS_AT",
                                       .metadata = {{"target_type", "Company"}}};
  const Row first = {"m1", {entity("Ann", "Person")}, {to_acme}};
  const Row second = {"m2", {entity("Bob", "Person")}, {bob_to_acme}};
  for (const bool earlier_first : {false, true}) {
    SCOPED_TRACE(earlier_first ? "first row written before the upgrade" : "both rows written after");
    const std::string tag = graph.fresh(earlier_first ? "@bare" : "@bare-reference");
    const std::string user = "u1" + tag;
    auto source = [&](const char* memory_id) { return "kg-memory-row:" + std::string(memory_id) + tag; };
    auto store = graph.store();
    GraphDataStoreKnowledgeClient client(store);
    if (earlier_first) {
      run_task(EarlierWriter(store).write(source("m1"), user, first));
    } else {
      run_task(client.upsert_contribution(contribution(source("m1"), user, first)));
    }
    run_task(client.upsert_contribution(contribution(source("m2"), user, second)));
    EXPECT_EQ(traversal_texts(client, user, {"Ann"}),
              (std::vector<std::string>{"Ann -[WORKS_AT]-> Acme", "Bob -[WORKS_AT]-> Acme"}));
    if (Neo4jServer* server = graph.server()) {
      const auto acme = server->snapshot().node(graph_storage::build_storage_node_id(
          {.user_id = user, .node_type = "Company", .raw_node_id = "Acme"}));
      ASSERT_TRUE(acme.has_value());
      EXPECT_EQ(acme->properties.value("name", ""), "Acme");
    }
    for (const char* memory_id : {"m1", "m2"})
      run_task(client.delete_contribution({.memory_id = memory_id, .source_id = source(memory_id)}));
  }
}

// ---- Tests -----------------------------------------------------------------------------------

struct Road {
  const char* name;
  bool live;
};

// Each scenario on the stand-in, and on a real Neo4j when one is named.
void on_each_graph(const std::function<void(UpgradeGraph&)>& scenario) {
  for (const Road road : {Road{"stand-in", false}, Road{"live Neo4j", true}}) {
    SCOPED_TRACE(road.name);
    if (road.live && env_or("VESK_TEST_NEO4J_URI", "").empty()) continue;
    UpgradeGraph graph(road.live);
    scenario(graph);
  }
}

TEST(GraphClientUpgrade, RowsBeforeAndAfterTheUpgradeMakeTheGraphOfRowsWrittenAllAfter) {
  on_each_graph(expect_one_graph_across_the_upgrade);
}

TEST(GraphClientUpgrade, AnEndpointEarlierRowsLeftBareIsTakenOverByTheNextRowNamingIt) {
  on_each_graph(expect_a_bare_earlier_endpoint_taken_over);
}

TEST(GraphClientUpgrade, AnEarlierNodeOfSeveralUsersStaysApartFromEachUsersNewRows) {
  on_each_graph(expect_a_shared_earlier_node_kept_apart);
}

TEST(GraphClientUpgrade, TwoClientsWritingOneEntityAtOnceMakeOneNode) {
  for (const bool stored_before : {false, true}) {
    SCOPED_TRACE(stored_before ? "stored under its earlier id" : "a new entity");
    on_each_graph([&](UpgradeGraph& graph) { expect_one_node_from_two_writers(graph, stored_before); });
  }
}

TEST(GraphClientUpgrade, ADetachRacingAnAppendKeepsTheAppendedOwner) {
  on_each_graph(expect_a_detach_to_keep_an_owner_appended_meanwhile);
}

}  // namespace
}  // namespace graph_client_upgrade_test
}  // namespace vesk_memory::knowledge
