// The knowledge graph end to end over loopback: a MemoryManager with a knowledge-graph
// section, the memory-service stand-in behind the HTTP memory client (or the in-process
// engine over its "memory" store), the OpenAI-compatible stand-in answering the graph
// transformer, and the Neo4j stand-in as the graph store. Users, apps and searches without
// a user never see each other's facts; no node outlives its rows; a maintenance run's client
// and the manager's keep each other's owners.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task_handle.hpp"
#include "host/text.hpp"
#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/ends_cancelled.hpp"
#include "support/engine_config.hpp"
#include "support/env.hpp"
#include "support/graph_component.hpp"
#include "support/graph_extraction_responder.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/memory_server.hpp"
#include "support/neo4j_server.hpp"
#include "support/openai_server.hpp"
#include "support/peer_manager_config.hpp"
#include "support/peer_manager_process.hpp"
#include "support/time_scale.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/builder/build_memory_client.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"
#include "vesk_memory/memory_maintenance/runtime/vector_phase.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory::knowledge {
namespace {

using host::Json;
using vesk_core::Chunk;
using vesk_inference::Message;
using Ids = std::vector<std::string>;

constexpr const char* AGENT = "concierge";
constexpr int DIMS = 64;

// The memory service over HTTP, or the engine over its own "memory" store or over Elasticsearch
// (the stand-in, which another process reaches too).
enum class Backend { http_memory_service, engine_memory_store, engine_elasticsearch_store };

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::http_memory_service:
      return "HttpMemoryService";
    case Backend::engine_memory_store:
      return "EngineMemoryStore";
    case Backend::engine_elasticsearch_store:
      return "EngineElasticsearchStore";
  }
  return "";
}

// The memory client of the road: the HTTP client over the stand-in, recording the rows whose
// retrieval time the manager writes.
class TouchRecordingClient : public clients::Mem0Client {
 public:
  using Mem0Client::Mem0Client;

  host::Task<void> touch_retrieved_at(std::vector<std::string> memory_ids, std::string) override {
    touched.insert(touched.end(), memory_ids.begin(), memory_ids.end());
    co_return;
  }

  Ids touched;
};

// Polls the loop until `done` holds or ten seconds pass (widened by time_scale()).
template <class Done>
host::Task<bool> eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(10));
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await host::sleep(std::chrono::milliseconds(5));
  }
  co_return true;
}

// The same for a condition that must be read on the loop.
template <class Done>
host::Task<bool> eventually_async(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(10));
  while (!co_await done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await host::sleep(std::chrono::milliseconds(5));
  }
  co_return true;
}

class KnowledgeGraphRoad : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!test_support::graph_component_linked()) GTEST_SKIP() << test_support::NO_GRAPH_COMPONENT;
    openai.set_chat_responder(test_support::graph_extraction_reply);
    host::Value graph_store = host::Value::map(
        {{"provider", "neo4j"},
         {"config", host::Value::map({{"uri", neo4j.base_url()}, {"user", "neo4j"}, {"password", "secret"}})}});
    if (GetParam() == Backend::http_memory_service) {
      // The section names the model; the manager's client factory hands out the HTTP client.
      client = std::make_shared<TouchRecordingClient>(
          clients::Mem0ClientOptions{.api_key = "server-key", .timeout_sec = 10, .host = memory.host()});
      host::Value section = host::Value::map(
          {{"graph_data_store", graph_store},
           {"text_to_graph",
            host::Value::map({{"model_id", "gpt-test"},
                              {"credentials", host::Value::map({{"api_key", "sk-test"},
                                                                {"base_url", openai.base_url()}})}})}});
      MemoryManager::Collaborators collaborators;
      collaborators.client_factory = [this](auto&&...) -> std::shared_ptr<clients::BaseMemoryClient> {
        return client;
      };
      config = host::Value::map({{"knowledge_graph", section}});
      manager = std::make_unique<MemoryManager>(MemoryManager::Options{.config = config}, collaborators);
    } else if (GetParam() == Backend::engine_elasticsearch_store) {
      // The engine's configuration as plain JSON, so another process can build its own manager
      // over the same stores.
      es = std::make_unique<test_support::ElasticsearchServer>();
      const Json graph{
          {"graph_data_store",
           {{"provider", "neo4j"},
            {"config", {{"uri", neo4j.base_url()}, {"user", "neo4j"}, {"password", "secret"}}}}},
          {"text_to_graph",
           {{"model_id", "gpt-test"}, {"credentials", {{"api_key", "sk-test"}, {"base_url", openai.base_url()}}}}}};
      shared_config = test_support::peer_manager_config(
          test_support::engine_config(
              {.openai_base_url = openai.base_url(),
               .dims = DIMS,
               .vector_store = test_support::elasticsearch_vector_store(es->base_url(), "graph_road", DIMS)}),
          {{"knowledge_graph", graph}});
      config = test_support::manager_config_of(shared_config);
      manager = std::make_unique<MemoryManager>(MemoryManager::Options{.config = config});
    } else {
      // The engine with its "memory" store; the graph's model is a live invoker.
      auto lm = std::make_shared<vesk_inference::OpenAILMInvoker>(vesk_inference::OpenAILMInvoker::Options{
          .model_name = "gpt-test", .api_key = "sk-test", .base_url = openai.base_url()});
      builder::MemoryManagerConfigBuilder config;
      config.memory_store.register_("memory", host::Value::Map{{"collection_name", "graph_road"},
                                                              {"embedding_model_dims", DIMS}});
      config.embedding.register_(std::make_shared<vesk_inference::HashingEMInvoker>(
                                     vesk_inference::HashingEMInvoker::Options{.dimensions = DIMS}),
                                 {.embedding_dims = DIMS});
      config.llm.register_(lm);
      config.knowledge_graph.enable(lm, {.uri = neo4j.base_url(), .user = "neo4j", .password = "secret"});
      this->config = config.build();
      manager = std::make_unique<MemoryManager>(MemoryManager::Options{.config = this->config});
    }

    alice_rows = ids(add("alice", {"Ana works at Acme", "Ana lives in Lisbon"}));
    bob_rows = ids(add("bob", {"Ana works at Acme"}));
    ASSERT_EQ(alice_rows.size(), 2u);
    ASSERT_EQ(bob_rows.size(), 1u);
  }

  void TearDown() override {
    if (manager) loop.run_until_complete(manager->aclose());
    manager.reset();
    loop.close();
  }

  std::vector<Chunk> add(std::string user, std::vector<std::string> texts, std::optional<Json> metadata = std::nullopt) {
    std::vector<Message> messages;
    for (auto& text : texts) messages.push_back(Message::user(text));
    return add(std::move(user), std::move(messages), std::nullopt, std::move(metadata));
  }

  std::vector<Chunk> add(std::string user, std::vector<Message> messages, std::optional<std::set<MemoryScope>> scopes,
                         std::optional<Json> metadata = std::nullopt) {
    return loop.run_until_complete(manager->add(add_args(std::move(user), std::move(messages), std::move(scopes),
                                                         std::move(metadata))));
  }

  static clients::AddArgs add_args(std::string user, std::vector<Message> messages,
                                   std::optional<std::set<MemoryScope>> scopes = std::nullopt,
                                   std::optional<Json> metadata = std::nullopt) {
    return {.user_id = std::move(user), .agent_id = AGENT, .messages = std::move(messages), .scopes = std::move(scopes),
            .metadata = std::move(metadata), .infer = false};
  }

  std::vector<Chunk> search(std::string user, std::string query, std::optional<Json> metadata = std::nullopt) {
    clients::SearchArgs args{.query = std::move(query), .user_id = std::move(user), .agent_id = AGENT,
                             .metadata = std::move(metadata), .threshold = 0.0};
    return loop.run_until_complete(manager->search(std::move(args)));
  }

  // The graph facts among search rows.
  static std::vector<Chunk> facts_in(const std::vector<Chunk>& rows) {
    std::vector<Chunk> facts;
    for (const Chunk& row : rows)
      if (row.metadata.value("kg_source_kind", "") == "kg") facts.push_back(row);
    return facts;
  }

  static Ids ids(const std::vector<Chunk>& rows) {
    Ids out;
    for (const Chunk& row : rows) out.push_back(row.id);
    return out;
  }

  // The stored nodes named `name` whose primary owner is `user`.
  std::vector<test_support::Neo4jNode> nodes_named(const std::string& name, const std::string& user) const {
    std::vector<test_support::Neo4jNode> found;
    for (const auto& node : neo4j.snapshot().nodes) {
      if (node.properties.value("name", "") == name && node.properties.value("kg_user_id", "") == user)
        found.push_back(node);
    }
    return found;
  }

  // Every source id that owns some stored node or relationship.
  std::set<std::string> graph_owners() const {
    std::set<std::string> owners;
    const auto graph = neo4j.snapshot();
    auto collect = [&](const Json& properties) {
      for (const Json& owner : properties.value("kg_owner_source_ids", Json::array())) owners.insert(owner.get<std::string>());
    };
    for (const auto& node : graph.nodes) collect(node.properties);
    for (const auto& relationship : graph.relationships) collect(relationship.properties);
    return owners;
  }

  // Stored nodes that no row owns.
  std::vector<test_support::Neo4jNode> bare_nodes() const {
    std::vector<test_support::Neo4jNode> bare;
    for (const auto& node : neo4j.snapshot().nodes)
      if (node.properties.value("kg_owner_source_ids", Json::array()).empty()) bare.push_back(node);
    return bare;
  }

  static std::string source_of(const std::string& memory_id) { return "kg-memory-row:" + memory_id; }

  test_support::LoopbackManagerEnv env;
  test_support::MemoryServer memory{{.api_key = "server-key"}};
  test_support::OpenAIServer openai;
  test_support::Neo4jServer neo4j;
  std::unique_ptr<test_support::ElasticsearchServer> es;  // the Elasticsearch road's store
  host::EventLoop loop;
  std::shared_ptr<TouchRecordingClient> client;
  builder::MemoryConfigInput config;
  Json shared_config;  // the Elasticsearch road's configuration, as JSON
  std::unique_ptr<MemoryManager> manager;
  Ids alice_rows;
  Ids bob_rows;
};

TEST_P(KnowledgeGraphRoad, EachUserGetsNodesOwnedByTheirOwnRows) {
  ASSERT_NE(dynamic_cast<MemoryKnowledgeOrchestrator*>(manager->knowledge_orchestrator().get()), nullptr);
  const auto alice_ana = nodes_named("Ana", "alice");
  const auto bob_ana = nodes_named("Ana", "bob");
  ASSERT_EQ(alice_ana.size(), 1u);
  ASSERT_EQ(bob_ana.size(), 1u);
  EXPECT_NE(alice_ana[0].properties["id"], bob_ana[0].properties["id"]);
  // Ana is named by both of alice's rows, and only by them; the rows are ingested concurrently,
  // so either may own her first.
  const Json alice_owners = alice_ana[0].properties["kg_owner_source_ids"];
  EXPECT_EQ(alice_owners.size(), 2u);
  EXPECT_EQ(std::set<Json>(alice_owners.begin(), alice_owners.end()),
            (std::set<Json>{source_of(alice_rows[0]), source_of(alice_rows[1])}));
  EXPECT_EQ(bob_ana[0].properties["kg_owner_source_ids"], Json{source_of(bob_rows[0])});
  EXPECT_EQ(graph_owners(), (std::set<std::string>{source_of(alice_rows[0]), source_of(alice_rows[1]),
                                                   source_of(bob_rows[0])}));
}

TEST_P(KnowledgeGraphRoad, ARelationalSearchStaysWithinTheUser) {
  const std::optional<Json> metadatas[] = {std::nullopt, Json{{"kg_user_id", "bob"}}, Json{{"user_id", "bob"}}};
  for (const auto& metadata : metadatas) {
    SCOPED_TRACE(metadata ? metadata->dump() : "no metadata");
    if (client) client->touched.clear();
    const std::vector<Chunk> rows = search("alice", "How is Ana related to Acme?", metadata);
    Ids memory_ids;
    std::size_t facts = 0;
    for (const Chunk& row : rows) {
      if (row.metadata.value("kg_source_kind", "") == "kg") {
        ++facts;
        EXPECT_EQ(row.metadata.value("kg_user_id", ""), "alice") << row.content.value_or("");
        for (const Json& owner : row.metadata.value("kg_owner_source_ids", Json::array()))
          EXPECT_NE(owner, source_of(bob_rows[0]));
      } else {
        memory_ids.push_back(row.id);
        EXPECT_NE(std::find(alice_rows.begin(), alice_rows.end(), row.id), alice_rows.end());
      }
    }
    if (!metadata) {
      EXPECT_GE(facts, 1u);
      EXPECT_FALSE(memory_ids.empty());
      if (!client) continue;  // the engine writes retrieval times into its own store
      // Only stored memories count as retrieved.
      EXPECT_TRUE(loop.run_until_complete(eventually([&] { return !client->touched.empty(); })));
      std::sort(memory_ids.begin(), memory_ids.end());
      Ids touched = client->touched;
      std::sort(touched.begin(), touched.end());
      EXPECT_EQ(touched, memory_ids);
    }
  }
}

TEST_P(KnowledgeGraphRoad, AnUpdateReplacesTheRowsContribution) {
  clients::UpdateArgs args{.memory_id = alice_rows[0], .new_content = "Ana works at Beta", .user_id = "alice",
                           .agent_id = AGENT};
  ASSERT_TRUE(loop.run_until_complete(manager->update(std::move(args))).has_value());
  // Acme was alice's only through the old text; Ana is shared with her other row.
  EXPECT_TRUE(nodes_named("Acme", "alice").empty());
  EXPECT_EQ(nodes_named("Beta", "alice").size(), 1u);
  ASSERT_EQ(nodes_named("Ana", "alice").size(), 1u);
  // The replace takes the row's ownership away and gives it back, so the owners' order is not kept.
  EXPECT_EQ(nodes_named("Ana", "alice")[0].properties["kg_owner_source_ids"].get<std::set<std::string>>(),
            (std::set<std::string>{source_of(alice_rows[0]), source_of(alice_rows[1])}));
  EXPECT_EQ(nodes_named("Acme", "bob").size(), 1u);
}

TEST_P(KnowledgeGraphRoad, DeletesDetachTheRowsAndLeaveTheOtherUser) {
  // By id: Lisbon leaves with its only row; Ana stays with the other.
  clients::DeleteArgs by_id{.memory_ids = Ids{alice_rows[1]}, .user_id = "alice", .agent_id = AGENT};
  EXPECT_EQ(ids(loop.run_until_complete(manager->delete_(std::move(by_id)))), Ids{alice_rows[1]});
  EXPECT_TRUE(nodes_named("Lisbon", "alice").empty());
  ASSERT_EQ(nodes_named("Ana", "alice").size(), 1u);
  EXPECT_EQ(nodes_named("Ana", "alice")[0].properties["kg_owner_source_ids"], Json{source_of(alice_rows[0])});

  // By user, without scopes: the assistant-scope row goes too, with its contribution.
  const Ids assistant_rows =
      ids(add("alice", {Message::assistant("Bo works at Beta")}, std::set{MemoryScope::ASSISTANT}));
  ASSERT_EQ(assistant_rows.size(), 1u);
  ASSERT_EQ(nodes_named("Bo", "alice").size(), 1u);
  clients::DeleteArgs by_user{.user_id = "alice", .agent_id = AGENT};
  Ids deleted = ids(loop.run_until_complete(manager->delete_(std::move(by_user))));
  std::sort(deleted.begin(), deleted.end());
  Ids expected = assistant_rows;
  expected.push_back(alice_rows[0]);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(deleted, expected);
  clients::ListMemoriesArgs listing{.user_id = "alice", .agent_id = AGENT,
                                    .scopes = std::set{MemoryScope::USER, MemoryScope::ASSISTANT}};
  EXPECT_TRUE(loop.run_until_complete(manager->list_memories(std::move(listing))).empty());
  // Nothing of alice is left in the graph; bob's contribution is whole.
  EXPECT_EQ(graph_owners(), std::set<std::string>{source_of(bob_rows[0])});
  EXPECT_EQ(nodes_named("Ana", "bob").size(), 1u);
  EXPECT_EQ(nodes_named("Acme", "bob").size(), 1u);
}

TEST_P(KnowledgeGraphRoad, ASearchThatNamesNoUserShowsNoUsersFacts) {
  struct Case {
    const char* name;
    std::optional<std::string> user_id;
    std::optional<std::string> agent_id;
  };
  const Case cases[] = {{"no identity", std::nullopt, std::nullopt}, {"the agent alone", std::nullopt, AGENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clients::SearchArgs args{.query = "How is Ana related to Acme?", .user_id = c.user_id, .agent_id = c.agent_id,
                             .threshold = 0.0};
    const std::size_t model_calls = openai.chat_request_bodies().size();
    // Every row here belongs to alice or bob: no fact may answer.
    EXPECT_TRUE(facts_in(loop.run_until_complete(manager->search(std::move(args)))).empty());
    // With no owner at all there is nothing to look for: the seeds are not even resolved.
    if (!c.user_id && !c.agent_id) EXPECT_EQ(openai.chat_request_bodies().size(), model_calls);
  }
  // The same query names a user: her facts answer.
  EXPECT_FALSE(facts_in(search("alice", "How is Ana related to Acme?")).empty());
}

TEST_P(KnowledgeGraphRoad, UsersWhoseIdsFoldAlikeKeepTheirOwnNodes) {
  const std::string users[] = {"john.doe@corp.com", "john_doe@corp.com"};
  std::map<std::string, Ids> rows;
  for (const std::string& user : users) {
    rows[user] = ids(add(user, {"Ana works at Acme"}));
    ASSERT_EQ(rows[user].size(), 1u);
  }
  for (const std::string& user : users) {
    SCOPED_TRACE(user);
    const auto ana = nodes_named("Ana", user);
    ASSERT_EQ(ana.size(), 1u);
    EXPECT_EQ(ana[0].properties["kg_owner_source_ids"], Json{source_of(rows[user][0])});
    const auto facts = facts_in(search(user, "How is Ana related to Acme?"));
    EXPECT_FALSE(facts.empty());
    for (const Chunk& fact : facts)
      EXPECT_EQ(fact.metadata["kg_owner_source_ids"], Json{source_of(rows[user][0])}) << fact.content.value_or("");
  }
}

TEST_P(KnowledgeGraphRoad, ABlankPaddedAppIdIsDetachedWithItsRow) {
  const Json app = {{"app_id", " shop "}};
  // Both deletes take each row's identity and app id from the row as stored.
  struct Case {
    const char* name;
    bool by_user;  // else by query
  };
  for (const Case c : {Case{"by user", true}, Case{"by query", false}}) {
    SCOPED_TRACE(c.name);
    const Ids rows = ids(add("carol", {"Ana works at Acme"}, app));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(facts_in(search("carol", "How is Ana related to Acme?", app)).empty());
    const auto deleted = loop.run_until_complete(
        c.by_user ? manager->delete_({.user_id = "carol", .agent_id = AGENT})
                  : manager->delete_by_user_query(
                        {.query = "Ana works at Acme", .user_id = "carol", .agent_id = AGENT, .threshold = 0.0}));
    EXPECT_EQ(ids(deleted), rows);
    EXPECT_FALSE(graph_owners().contains(source_of(rows[0])));
    EXPECT_TRUE(nodes_named("Ana", "carol").empty());
    EXPECT_TRUE(facts_in(search("carol", "How is Ana related to Acme?", app)).empty());
  }
}

TEST_P(KnowledgeGraphRoad, NoNodeIsLeftBare) {
  // The model names Tea in a relationship without listing it as a node.
  const Ids rows = ids(add("carol", {"Ana likes Tea"}));
  ASSERT_EQ(rows.size(), 1u);
  const auto tea = nodes_named("Tea", "carol");
  ASSERT_EQ(tea.size(), 1u);
  EXPECT_EQ(tea[0].properties["kg_owner_source_ids"], Json{source_of(rows[0])});
  EXPECT_TRUE(bare_nodes().empty());
  clients::DeleteArgs by_user{.user_id = "carol", .agent_id = AGENT};
  EXPECT_EQ(ids(loop.run_until_complete(manager->delete_(std::move(by_user)))), rows);
  for (const auto& node : neo4j.snapshot().nodes) EXPECT_NE(node.properties.value("name", ""), "Tea");
  EXPECT_TRUE(bare_nodes().empty());
}

// The model names entities with a blank text, as an end of a relationship or as a listed node:
// the relationships are left out with one warning naming the extraction (the graph reader drops
// the id-less node itself), and the rest of it is stored.
TEST_P(KnowledgeGraphRoad, EntitiesNamedBlankAreSkippedAndTheRestIsStored) {
  for (const std::string blank : {"", "   "}) {
    SCOPED_TRACE("blank name '" + blank + "'");
    openai.set_chat_responder([blank](const Json&) {
      return Json{{"nodes",
                   {{{"id", blank}, {"type", "Person"}}, {{"id", "Ana"}, {"type", "Person"}},
                    {{"id", "Acme"}, {"type", "Company"}}}},
                  {"relationships",
                   {{{"source", blank}, {"target", "Acme"}, {"type", "WORKS_AT"}},
                    {{"source", "Ana"}, {"target", blank}, {"type", "KNOWS"}},
                    {{"source", "Ana"}, {"target", "Acme"}, {"type", "WORKS_AT"}}}}}
          .dump();
    });
    test_support::LogCapture logs{"GraphContributionFactory"};
    const Ids rows = ids(add("dana", {"Ana works at Acme"}));
    ASSERT_EQ(rows.size(), 1u);
    const auto graph = neo4j.snapshot();
    std::set<std::string> danas_nodes;
    for (const auto& node : graph.nodes) {
      if (node.properties.value("kg_user_id", "") != "dana") continue;
      danas_nodes.insert(node.element_id);
      EXPECT_NE(host::py_strip(node.properties.value("name", "")), "") << node.properties.dump();
    }
    EXPECT_EQ(danas_nodes.size(), 2u);
    EXPECT_EQ(nodes_named("Ana", "dana").size(), 1u);
    EXPECT_EQ(nodes_named("Acme", "dana").size(), 1u);
    std::vector<std::string> types;
    for (const auto& relationship : graph.relationships)
      if (danas_nodes.contains(relationship.start) || danas_nodes.contains(relationship.end))
        types.push_back(relationship.type);
    EXPECT_EQ(types, std::vector<std::string>{"WORKS_AT"});
    EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning),
              std::vector<std::string>{"knowledge_blank_names_skipped source_id=" + source_of(rows[0]) +
                                       " skipped_entities=0 skipped_relationships=2 cause=the extraction named "
                                       "them with a blank text"});
    clients::DeleteArgs by_user{.user_id = "dana", .agent_id = AGENT};
    loop.run_until_complete(manager->delete_(std::move(by_user)));
  }
}

TEST_P(KnowledgeGraphRoad, AMaintenanceRunAndTheManagerWritingOneEntityKeepBothOwners) {
  // The maintenance run's own knowledge client, built as the run builds it.
  auto support = memory_maintenance::_build_memory_maintenance_knowledge_support(
      {.memory_client = manager->memory_client(), .config = std::make_shared<const builder::MemoryConfigInput>(config)});
  ASSERT_TRUE(support.has_value());
  clients::ListMemoriesArgs listing{.user_id = "alice", .agent_id = AGENT};
  std::optional<Chunk> lisbon_row;
  for (Chunk& row : loop.run_until_complete(manager->list_memories(std::move(listing))))
    if (row.id == alice_rows[1]) lisbon_row = row;
  ASSERT_TRUE(lisbon_row.has_value());
  // A maintenance scan reports a row with its owner in the metadata.
  lisbon_row->metadata["user_id"] = "alice";
  lisbon_row->metadata["agent_id"] = AGENT;

  // Both writers reach the graph before either writes: the run re-syncs alice's row about
  // Lisbon while the manager adds her row about Beta; both name her Ana.
  neo4j.hold("upsert_owned_node");
  Ids added;
  loop.run_until_complete([&]() -> host::Task<void> {
    auto by_manager = host::create_task(manager->add(add_args("alice", {Message::user("Ana works at Beta")})));
    auto by_run = host::create_task(
        support->coordinator->synchronize_maintenance_mutations({.updated_memories = {*lisbon_row}}));
    co_await neo4j.wait_for_waiting("upsert_owned_node", 2);
    neo4j.open("upsert_owned_node");
    added = ids(co_await by_manager.wait());
    EXPECT_EQ(ids((co_await by_run.wait()).synchronized_updated_memories), Ids{alice_rows[1]});
  }());
  ASSERT_EQ(added.size(), 1u);
  const auto ana = nodes_named("Ana", "alice");
  ASSERT_EQ(ana.size(), 1u);
  EXPECT_EQ(ana[0].properties["kg_owner_source_ids"].get<std::set<std::string>>(),
            (std::set<std::string>{source_of(alice_rows[0]), source_of(alice_rows[1]), source_of(added[0])}));
}

TEST_P(KnowledgeGraphRoad, AFailingGraphStoreLogsPerRowAndKeepsTheRows) {
  test_support::LogCapture logs{"MemoryKnowledgeOrchestrator"};
  neo4j.inject_fault({.kind = "upsert_owned_node", .times = 100});
  const std::vector<Chunk> rows = add("carol", {"Ana works at Acme", "Bo lives in Lisbon"});
  ASSERT_EQ(rows.size(), 2u);
  Ids warnings = logs.texts(vesk_core::LogLevel::warning);
  std::sort(warnings.begin(), warnings.end());
  Ids expected;
  for (const Chunk& row : rows)
    expected.push_back("knowledge_ingestion_failed source_id=" + source_of(row.id) + " error_type=TransientError");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(warnings, expected);
  clients::ListMemoriesArgs listing{.user_id = "carol", .agent_id = AGENT};
  EXPECT_EQ(loop.run_until_complete(manager->list_memories(std::move(listing))).size(), 2u);
}

// Every graph statement fails after the memory's own write: each write is done and answered as
// the memory store shows it, with a warning naming the graph step. One write after another,
// each against the store as the one before left it.
TEST_P(KnowledgeGraphRoad, AFailingGraphStoreLeavesEachWriteDoneAndAnswered) {
  for (const std::string& kind : test_support::Neo4jServer::client_kinds())
    neo4j.inject_fault({.kind = kind, .times = 1000});
  const std::set<MemoryScope> both{MemoryScope::USER, MemoryScope::ASSISTANT};
  auto stored = [&](const std::string& user) {
    std::map<std::string, std::string> out;
    clients::ListMemoriesArgs listing{.user_id = user, .agent_id = AGENT, .scopes = both};
    for (const Chunk& row : loop.run_until_complete(manager->list_memories(std::move(listing))))
      out[row.id] = row.content.value_or("");
    return out;
  };
  struct Case {
    const char* name;
    const char* user;
    std::function<std::vector<Chunk>()> write;
    const char* warning;  // its start
  };
  const Case cases[] = {
      {"Update", "alice",
       [&] {
         clients::UpdateArgs args{.memory_id = alice_rows[0], .new_content = "Ana works at Beta", .user_id = "alice",
                                  .agent_id = AGENT};
         std::optional<Chunk> row = loop.run_until_complete(manager->update(std::move(args)));
         return row ? std::vector<Chunk>{*row} : std::vector<Chunk>{};
       },
       "Knowledge replace failed for memory_id="},
      {"DeleteById", "alice",
       [&] {
         clients::DeleteArgs args{.memory_ids = Ids{alice_rows[1]}, .user_id = "alice", .agent_id = AGENT};
         return loop.run_until_complete(manager->delete_(std::move(args)));
       },
       "Knowledge delete failed for memory_id="},
      {"DeleteByQuery", "bob",
       [&] {
         clients::DeleteByUserQueryArgs args{
             .query = "Ana works at Acme", .user_id = "bob", .agent_id = AGENT, .threshold = 0.0, .top_k = 1};
         return loop.run_until_complete(manager->delete_by_user_query(std::move(args)));
       },
       "Knowledge delete failed for memory_id="},
      {"DeleteByOwner", "alice",
       [&] {
         clients::DeleteArgs args{.user_id = "alice", .agent_id = AGENT};
         return loop.run_until_complete(manager->delete_(std::move(args)));
       },
       "Knowledge delete failed for memory_id="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, std::string> before = stored(c.user);
    test_support::LogCapture logs;
    const std::vector<Chunk> answer = c.write();
    const std::map<std::string, std::string> after = stored(c.user);
    ASSERT_FALSE(answer.empty());
    // What the answer names changed in the store (its new text, or gone), and nothing else did.
    std::set<std::string> changed;
    for (const auto& [id, text] : before)
      if (!after.contains(id) || after.at(id) != text) changed.insert(id);
    std::set<std::string> answered;
    for (const Chunk& row : answer) {
      answered.insert(row.id);
      if (after.contains(row.id)) EXPECT_EQ(row.content.value_or(""), after.at(row.id));
    }
    EXPECT_EQ(answered, changed);
    const Ids warnings = logs.texts(vesk_core::LogLevel::warning);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                            [&](const std::string& line) { return line.starts_with(c.warning); }))
        << ::testing::PrintToString(warnings);
  }
}

// Where a delete lands against an add's graph write: before the write starts (its extraction
// held) or while the write is held at the graph store. What it deletes: the added memory by id,
// its owner's whole scope, or only a neighbour (the added memory stays).
enum class DeleteLands { before_the_graph_write, during_the_graph_write };
enum class DeleteOf { added_by_id, added_by_scope, neighbour_by_id };

TEST_P(KnowledgeGraphRoad, ADeleteRacingAnAddsGraphWriteLeavesNoFactOfTheDeletedMemory) {
  struct Case {
    DeleteLands lands;
    DeleteOf of;
    std::string user;
  };
  const std::vector<Case> cases{
      {DeleteLands::before_the_graph_write, DeleteOf::added_by_id, "carol"},
      {DeleteLands::before_the_graph_write, DeleteOf::added_by_scope, "dave"},
      {DeleteLands::during_the_graph_write, DeleteOf::added_by_id, "erin"},
      {DeleteLands::during_the_graph_write, DeleteOf::added_by_scope, "frank"},
      {DeleteLands::before_the_graph_write, DeleteOf::neighbour_by_id, "grace"},
      {DeleteLands::during_the_graph_write, DeleteOf::neighbour_by_id, "heidi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Ids neighbour;
    if (c.of == DeleteOf::neighbour_by_id) {
      neighbour = ids(add(c.user, {"Ana lives in Lisbon"}));
      ASSERT_EQ(neighbour.size(), 1u);
    }
    const std::set<std::string> owners_before = graph_owners();
    Ids added;
    Ids deleted;
    loop.run_until_complete([&]() -> host::Task<void> {
      std::shared_ptr<test_support::RequestHold> extraction;
      if (c.lands == DeleteLands::before_the_graph_write) {
        extraction = openai.hold("chat/completions");
      } else {
        neo4j.hold("upsert_owned_node");
      }
      auto adding = host::create_task(manager->add(add_args(c.user, {Message::user("Bo works at Beta")})));
      const bool held = co_await eventually([&] {
        return extraction ? extraction->is_held() : neo4j.waiting("upsert_owned_node") > 0;
      });
      EXPECT_TRUE(held);
      // The memory write comes first: the row is stored while its graph write waits.
      clients::ListMemoriesArgs listing{.user_id = c.user, .agent_id = AGENT};
      Ids stored = ids(co_await manager->list_memories(listing));
      std::erase_if(stored, [&](const std::string& id) { return !neighbour.empty() && id == neighbour[0]; });
      EXPECT_EQ(stored.size(), 1u);
      clients::DeleteArgs deleting_args{.user_id = c.user, .agent_id = AGENT};
      if (c.of == DeleteOf::added_by_id) deleting_args.memory_ids = stored;
      if (c.of == DeleteOf::neighbour_by_id) deleting_args.memory_ids = neighbour;
      auto deleting = host::create_task(manager->delete_(std::move(deleting_args)));
      if (extraction) {
        deleted = ids(co_await deleting.wait());
        extraction->release();
      } else {
        // The store lets the rows go while the graph write is still held.
        const Ids expected_left = c.of == DeleteOf::neighbour_by_id ? stored : Ids{};
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(10));
        Ids left = ids(co_await manager->list_memories(listing));
        while (left != expected_left && std::chrono::steady_clock::now() < deadline) {
          co_await host::sleep(std::chrono::milliseconds(5));
          left = ids(co_await manager->list_memories(listing));
        }
        EXPECT_EQ(left, expected_left);
        neo4j.open("upsert_owned_node");
        deleted = ids(co_await deleting.wait());
      }
      added = ids(co_await adding.wait());
    }());
    ASSERT_EQ(added.size(), 1u);
    std::set<std::string> expected_owners = owners_before;
    if (c.of == DeleteOf::neighbour_by_id) {
      EXPECT_EQ(deleted, neighbour);
      expected_owners.erase(source_of(neighbour[0]));
      expected_owners.insert(source_of(added[0]));
      EXPECT_FALSE(facts_in(search(c.user, "Where does Bo work?")).empty());
    } else {
      EXPECT_EQ(deleted, added);
      EXPECT_TRUE(facts_in(search(c.user, "Where does Bo work?")).empty());
    }
    EXPECT_EQ(graph_owners(), expected_owners);
    EXPECT_TRUE(bare_nodes().empty());
  }
}

// Two managers over the same stores: the other one deletes a memory of the first, by id or with
// its owner's whole scope, while the first holds it stored with its graph write not yet begun
// (its extraction held at the model) or under way (held at the graph store before its first
// node, before its second, before its relationship, or before a relationship the graph store
// then refuses). The first's graph write, landing after the delete and its graph clean-up,
// must withdraw itself, whole or in part: the write reads the memory back afterwards. The
// other manager is in this process, or in a process of its own (memory_manager_peer) over
// Elasticsearch, where no lock of this process orders the two. In this process, the other's
// graph clean-up waits for the first's graph write to end.
class KnowledgeGraphRoadBesideAnotherManager : public KnowledgeGraphRoad {
 protected:
  // The other manager: its listing of an owner's memories and its delete, each answering ids.
  struct OtherManager {
    std::string name;
    // In this process: its graph clean-up waits for this manager's graph write to end. A peer
    // answers one call at a time, so it is never asked while its delete runs.
    bool in_this_process = false;
    std::function<host::Task<Ids>(std::string user)> list;
    std::function<host::Task<Ids>(std::string user, std::optional<Ids> memory_ids)> delete_;
  };

  static host::Task<Ids> listed_by(std::shared_ptr<MemoryManager> other, std::string user) {
    clients::ListMemoriesArgs listing{.user_id = std::move(user), .agent_id = AGENT};
    co_return ids(co_await other->list_memories(std::move(listing)));
  }

  static host::Task<Ids> deleted_by(std::shared_ptr<MemoryManager> other, std::string user,
                                    std::optional<Ids> memory_ids) {
    clients::DeleteArgs deleting{.memory_ids = std::move(memory_ids), .user_id = std::move(user), .agent_id = AGENT};
    co_return ids(co_await other->delete_(std::move(deleting)));
  }

  // The peer process's answer's ids; its call waits off the loop.
  static host::Task<Ids> asked_of(std::shared_ptr<test_support::PeerManagerProcess> peer, Json request) {
    const Json answer = co_await host::to_thread([peer, request] { return peer->call(request); });
    co_return answer.at("ids").get<Ids>();
  }

  OtherManager manager_in_another_process() {
    auto peer = std::make_shared<test_support::PeerManagerProcess>(shared_config);
    return {.name = "another process",
            .list = [peer](std::string user) {
              return asked_of(peer, {{"op", "list"}, {"user_id", std::move(user)}, {"agent_id", AGENT}});
            },
            .delete_ = [peer](std::string user, std::optional<Ids> memory_ids) {
              Json request{{"op", "delete"}, {"user_id", std::move(user)}, {"agent_id", AGENT}};
              if (memory_ids) request["memory_ids"] = *memory_ids;
              return asked_of(peer, std::move(request));
            }};
  }

  OtherManager manager_in_this_process() {
    MemoryManager::Collaborators collaborators;
    if (GetParam() == Backend::http_memory_service) {
      auto other_client = std::make_shared<TouchRecordingClient>(
          clients::Mem0ClientOptions{.api_key = "server-key", .timeout_sec = 10, .host = memory.host()});
      collaborators.client_factory = [other_client](auto&&...) -> std::shared_ptr<clients::BaseMemoryClient> {
        return other_client;
      };
    }
    // Closed on the loop at tear-down.
    others.push_back(std::make_shared<MemoryManager>(MemoryManager::Options{.config = config}, collaborators));
    std::shared_ptr<MemoryManager> other = others.back();
    return {.name = "this process",
            .in_this_process = true,
            .list = [other](std::string user) { return listed_by(other, std::move(user)); },
            .delete_ = [other](std::string user, std::optional<Ids> memory_ids) {
              return deleted_by(other, std::move(user), std::move(memory_ids));
            }};
  }

  std::vector<OtherManager> other_managers() {
    std::vector<OtherManager> found{manager_in_this_process()};
    if (GetParam() == Backend::engine_elasticsearch_store) found.push_back(manager_in_another_process());
    return found;
  }

  void TearDown() override {
    for (const auto& other : others) loop.run_until_complete(other->aclose());
    others.clear();
    KnowledgeGraphRoad::TearDown();
  }

  std::vector<std::shared_ptr<MemoryManager>> others;
};

// Where the first manager's add is held while the other deletes its memory.
enum class AddHeld {
  before_the_graph_write,         // its extraction, at the model
  before_the_first_node,          // the graph store holds its first node
  before_the_second_node,         // the first node written
  before_the_relationship,        // both nodes written
  before_a_refused_relationship,  // the first node held; the relationship is then refused
};

std::string held_name(AddHeld held) {
  switch (held) {
    case AddHeld::before_the_graph_write:
      return "before the graph write";
    case AddHeld::before_the_first_node:
      return "before the first node";
    case AddHeld::before_the_second_node:
      return "before the second node";
    case AddHeld::before_the_relationship:
      return "before the relationship";
    case AddHeld::before_a_refused_relationship:
      return "before a refused relationship";
  }
  return "";
}

TEST_P(KnowledgeGraphRoadBesideAnotherManager, ItsDeleteAroundTheGraphWriteLeavesNoFactOfTheMemory) {
  constexpr int ROUNDS = 20;
  const std::vector<AddHeld> points{AddHeld::before_the_graph_write, AddHeld::before_the_first_node,
                                    AddHeld::before_the_second_node, AddHeld::before_the_relationship,
                                    AddHeld::before_a_refused_relationship};
  int owner = 0;
  for (const OtherManager& other : other_managers()) {
    for (const AddHeld held : points) {
      for (const bool by_id : {true, false}) {
        for (int round = 1; round <= ROUNDS; ++round) {
          const std::string user = "owner" + std::to_string(++owner);
          SCOPED_TRACE(user + ", " + other.name + (by_id ? ", by id, " : ", by scope, ") + held_name(held));
          Ids added;
          Ids deleted;
          loop.run_until_complete([&]() -> host::Task<void> {
            std::shared_ptr<test_support::RequestHold> extraction;
            const std::string kind =
                held == AddHeld::before_the_relationship ? "upsert_owned_relationship" : "upsert_owned_node";
            if (held == AddHeld::before_the_graph_write) {
              extraction = openai.hold("chat/completions");
            } else {
              neo4j.hold(kind);
            }
            if (held == AddHeld::before_a_refused_relationship) {
              neo4j.inject_fault({.kind = "upsert_owned_relationship",
                                  .code = "Neo.ClientError.Schema.ConstraintValidationFailed"});
            }
            auto adding = host::create_task(manager->add(add_args(user, {Message::user("Ana works at Acme")})));
            if (extraction) {
              EXPECT_TRUE(co_await host::to_thread([extraction] { return extraction->wait_held(); }));
            } else {
              co_await neo4j.wait_for_waiting(kind, 1);
              if (held == AddHeld::before_the_second_node) {
                neo4j.release(kind, 1);
                co_await neo4j.wait_for_waiting(kind, 1);
              }
            }
            const Ids stored = co_await other.list(user);
            EXPECT_EQ(stored.size(), 1u);
            auto deleting = host::create_task(other.delete_(user, by_id ? std::optional<Ids>(stored) : std::nullopt));
            // The row is gone before the write goes on; the other's graph clean-up may be
            // waiting for this process's write to end.
            if (other.in_this_process) {
              EXPECT_TRUE(co_await eventually_async(
                  [&]() -> host::Task<bool> { co_return (co_await other.list(user)).empty(); }));
            } else {
              deleted = co_await deleting.wait();
            }
            if (extraction) {
              extraction->release();
            } else {
              neo4j.open(kind);
            }
            if (other.in_this_process) deleted = co_await deleting.wait();
            added = ids(co_await adding.wait());
          }());
          ASSERT_EQ(added.size(), 1u);
          EXPECT_EQ(deleted, added);
          // Neither the memory nor a record of it stays, nor answers.
          EXPECT_TRUE(search(user, "How is Ana related to Acme?").empty());
          EXPECT_FALSE(graph_owners().contains(source_of(added[0])));
          EXPECT_TRUE(nodes_named("Ana", user).empty());
          EXPECT_TRUE(nodes_named("Acme", user).empty());
          EXPECT_TRUE(bare_nodes().empty());
        }
      }
    }
  }
}

// The other manager deletes an owner's whole scope while the owner has no memory yet: its
// capture finds nothing, and the memory client then deletes what the scope holds by the time it
// looks. Its look is held at the store until this manager's add of a memory has ended, graph
// write and read-back included, so the delete takes a memory whose facts nothing else would
// detach. The memory and every record it owned are gone, as the delete answers.
TEST_P(KnowledgeGraphRoadBesideAnotherManager, AScopeDeleteThatCapturedNothingDetachesWhatItDeleted) {
  int owner = 0;
  for (const OtherManager& other : other_managers()) {
    const std::string user = "latecomer" + std::to_string(++owner);
    SCOPED_TRACE(user + ", " + other.name);
    ASSERT_TRUE(loop.run_until_complete(other.list(user)).empty());
    Ids added;
    Ids deleted;
    loop.run_until_complete([&]() -> host::Task<void> {
      // The capture's listing is let through; the memory client's own look at the scope waits
      // (over Elasticsearch, its walk opens a point in time first).
      std::shared_ptr<test_support::RequestHold> look = GetParam() == Backend::engine_elasticsearch_store
                                                            ? es->hold("open_point_in_time")
                                                            : memory.hold("GET", "/memories", 1);
      auto deleting = host::create_task(other.delete_(user, std::nullopt));
      EXPECT_TRUE(co_await host::to_thread([look] { return look->wait_held(std::chrono::seconds(10)); }));
      added = ids(co_await manager->add(add_args(user, {Message::user("Ana works at Acme")})));
      look->release();
      deleted = co_await deleting.wait();
    }());
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(deleted, added);
    EXPECT_TRUE(loop.run_until_complete(other.list(user)).empty());
    EXPECT_FALSE(graph_owners().contains(source_of(added[0])));
    EXPECT_TRUE(nodes_named("Ana", user).empty());
    EXPECT_TRUE(nodes_named("Acme", user).empty());
    EXPECT_TRUE(bare_nodes().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(SharedStores, KnowledgeGraphRoadBesideAnotherManager,
                         ::testing::Values(Backend::http_memory_service, Backend::engine_elasticsearch_store),
                         backend_name);

// A graph write that cannot read its memory back cannot tell a delete from another process
// from a memory that stands: it withdraws its facts (the memory keeps its row) and says why.
// A memory service that cannot be read for a moment (a refusal, or a 404 that is no answer of
// the service's own) may still hold the memory: the graph write keeps what it wrote, and says so.
TEST_P(KnowledgeGraphRoad, AGraphWriteThatCannotReadItsMemoryBackKeepsItsFacts) {
  if (GetParam() != Backend::http_memory_service) GTEST_SKIP() << "the read-back fails only at a service";
  struct Case {
    const char* name;
    test_support::HttpReply reply;
  };
  const std::vector<Case> cases{
      {"503", test_support::HttpReply::json({{"detail", "unavailable"}}, 503)},
      {"404 HTML", test_support::HttpReply::text("<html><body>Not Found</body></html>", 404, "text/html")},
      {"404 empty", test_support::HttpReply::text("", 404)},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "kim" + std::to_string(round++);
    test_support::LogCapture logs{"MemoryKnowledgeOrchestrator"};
    memory.intercept([reply = c.reply](const test_support::HttpRequest& request) -> std::optional<test_support::HttpReply> {
      // A read of one memory: ".../memories/<id>".
      const std::size_t at = request.path.rfind("/memories/");
      const bool one_memory = at != std::string::npos && at + 10 < request.path.size() &&
                              request.path.find('/', at + 10) == std::string::npos;
      if (request.method != "GET" || !one_memory) return std::nullopt;
      return reply;
    });
    const Ids added = ids(add(user, {"Bo works at Beta"}));
    memory.intercept({});
    ASSERT_EQ(added.size(), 1u);
    clients::ListMemoriesArgs listing{.user_id = user, .agent_id = AGENT};
    EXPECT_EQ(ids(loop.run_until_complete(manager->list_memories(std::move(listing)))), added);
    EXPECT_TRUE(graph_owners().contains(source_of(added[0])));
    EXPECT_FALSE(facts_in(search(user, "Where does Bo work?")).empty());
    const Ids warnings = logs.texts(vesk_core::LogLevel::warning);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& line) {
      return line == "knowledge_contribution_kept memory_id=" + added[0] +
                         ": the memory could not be read back (HTTPStatusError)";
    })) << ::testing::PrintToString(warnings);
  }
}

// A delete of two memories whose answer for one was lost (a 502 after the service deleted it)
// and whose read-back failed (503) raises MemoryWriteUnconfirmedError. The memory it names
// deleted leaves the graph all the same; the unconfirmed one may still stand and keeps its facts
// until a read settles it; the other user's facts are untouched.
TEST_P(KnowledgeGraphRoad, AnUnconfirmedDeleteLeavesNoFactOfTheMemoryItNamesDeleted) {
  if (GetParam() != Backend::http_memory_service) GTEST_SKIP() << "the answer is lost at a service";
  const std::string deleted = alice_rows[0];
  const std::string lost_one = alice_rows[1];
  ASSERT_TRUE(graph_owners().contains(source_of(deleted)));
  auto lost = std::make_shared<std::atomic<bool>>(false);
  memory.http().lose_answers(
      [lost, lost_one](const test_support::HttpRequest& request) -> std::optional<test_support::HttpReply> {
        if (request.method == "DELETE" && request.path.find(lost_one) != std::string::npos) {
          lost->store(true);
          return test_support::HttpReply::text("<html><body>502 Bad Gateway</body></html>", 502, "text/html");
        }
        if (lost->load() && request.method == "GET")
          return test_support::HttpReply::json({{"detail", "unavailable"}}, 503);
        return std::nullopt;
      });
  std::optional<Json> unconfirmed;
  try {
    clients::DeleteArgs both{.memory_ids = alice_rows, .user_id = "alice", .agent_id = AGENT};
    loop.run_until_complete(manager->delete_(std::move(both)));
  } catch (const MemoryWriteUnconfirmedError& error) {
    unconfirmed = error.debug_info();
  }
  memory.http().lose_answers(nullptr);
  ASSERT_TRUE(lost->load()) << "the delete of the second memory never reached the service";
  ASSERT_TRUE(unconfirmed.has_value()) << "the delete was answered as done";
  EXPECT_EQ(unconfirmed->value("applied", Json::array()), Json::array({deleted}));
  EXPECT_EQ(unconfirmed->value("unconfirmed", Json::array()), Json::array({lost_one}));

  const std::set<std::string> owners = graph_owners();
  EXPECT_FALSE(owners.contains(source_of(deleted)));
  EXPECT_TRUE(owners.contains(source_of(lost_one)));
  EXPECT_TRUE(owners.contains(source_of(bob_rows[0])));
  EXPECT_TRUE(nodes_named("Acme", "alice").empty());
  EXPECT_EQ(nodes_named("Lisbon", "alice").size(), 1u);
}

// Records a delete could not detach (the graph store failed its clean-up) outlive their memory.
// A search answers no fact all of whose memories are gone, and detaches their records; a fact
// another memory still owns keeps answering.
TEST_P(KnowledgeGraphRoad, ASearchAnswersNoFactOfAMemoryThatIsGone) {
  struct Case {
    const char* name;
    bool another_memory_states_it;
  };
  for (const Case c : {Case{"the gone memory's own facts", false}, Case{"facts another memory states too", true}}) {
    SCOPED_TRACE(c.name);
    const std::string user = c.another_memory_states_it ? "lena" : "kim";
    test_support::LogCapture logs{"HybridMemoryRetriever"};
    const Ids gone = ids(add(user, {"Ana works at Acme"}));
    ASSERT_EQ(gone.size(), 1u);
    Ids standing;
    if (c.another_memory_states_it) standing = ids(add(user, {"Ana works at Acme"}));
    neo4j.inject_fault({.kind = "fetch_contribution_relationships", .code = "Neo.TransientError.General.DatabaseUnavailable"});
    clients::DeleteArgs deleting{.memory_ids = gone, .user_id = user, .agent_id = AGENT};
    EXPECT_EQ(ids(loop.run_until_complete(manager->delete_(std::move(deleting)))), gone);
    ASSERT_TRUE(graph_owners().contains(source_of(gone[0]))) << "the clean-up was expected to fail";

    const auto facts = facts_in(search(user, "How is Ana related to Acme?"));
    const Ids warnings = logs.texts(vesk_core::LogLevel::warning);
    const std::string withdrawn = "knowledge_facts_of_deleted_memories_withdrawn memory_ids=['" + gone[0] + "']";
    const bool said = std::any_of(warnings.begin(), warnings.end(),
                                  [&](const std::string& line) { return line.starts_with(withdrawn); });
    if (c.another_memory_states_it) {
      EXPECT_FALSE(facts.empty());
      for (const Chunk& fact : facts) {
        const Json owners = fact.metadata.value("kg_owner_source_ids", Json::array());
        EXPECT_NE(std::find(owners.begin(), owners.end(), Json(source_of(standing[0]))), owners.end()) << fact.content.value_or("");
      }
      EXPECT_FALSE(said) << ::testing::PrintToString(warnings);
    } else {
      EXPECT_TRUE(facts.empty()) << facts.size();
      EXPECT_TRUE(said) << ::testing::PrintToString(warnings);
      // Detached by that search: nothing of the memory stays in the graph.
      EXPECT_FALSE(graph_owners().contains(source_of(gone[0])));
      EXPECT_TRUE(nodes_named("Ana", user).empty());
      EXPECT_TRUE(bare_nodes().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, KnowledgeGraphRoad,
                         ::testing::Values(Backend::http_memory_service, Backend::engine_memory_store), backend_name);

// The engine over Elasticsearch, whose node answers badly for a while: only its own "no such
// document" answer says a memory is gone. Each read-back that decides whether a memory's graph
// facts stay (a hybrid search's, a graph write's, a delete by id's) meets each fault in turn.
class KnowledgeGraphRoadOverElasticsearch : public KnowledgeGraphRoad {
 protected:
  enum class Fault { index_not_found, html_404, empty_404, index_away_and_back, unavailable_503, cut_connection };

  static std::string fault_name(Fault fault) {
    switch (fault) {
      case Fault::index_not_found:
        return "404 index_not_found_exception";
      case Fault::html_404:
        return "404 HTML page";
      case Fault::empty_404:
        return "404 without a body";
      case Fault::index_away_and_back:
        return "the index missing, then back";
      case Fault::unavailable_503:
        return "503";
      case Fault::cut_connection:
        return "connection cut";
    }
    return "";
  }

  static std::vector<Fault> all_faults() {
    return {Fault::index_not_found, Fault::html_404,        Fault::empty_404,
            Fault::index_away_and_back, Fault::unavailable_503, Fault::cut_connection};
  }

  // Every read of one memory (and, where `searches`, every search) answers the fault until
  // clear_faults(); the index away answers every request of the store so.
  void arm(Fault fault, bool searches) {
    test_support::HttpReply reply;
    switch (fault) {
      case Fault::index_not_found:
      case Fault::index_away_and_back:
        reply = test_support::ElasticsearchServer::error_reply(404, "index_not_found_exception",
                                                               "no such index [graph_road]");
        break;
      case Fault::html_404:
        reply = test_support::HttpReply::text("<html><body><h1>404 Not Found</h1></body></html>", 404, "text/html");
        break;
      case Fault::empty_404:
        reply = test_support::HttpReply::text("", 404);
        break;
      case Fault::unavailable_503:
        reply = test_support::ElasticsearchServer::error_reply(503, "unavailable_shards_exception", "primary shard is not active");
        break;
      case Fault::cut_connection:
        reply = test_support::HttpReply::close();
        break;
    }
    constexpr int EVERY = 1000000;
    if (fault == Fault::index_away_and_back) {
      es->inject_fault({.api = "*", .reply = reply, .times = EVERY});
      return;
    }
    Ids apis{"get", "mget"};
    if (searches) apis.push_back("search");
    for (const std::string& api : apis) es->inject_fault({.api = api, .reply = reply, .times = EVERY});
  }

  bool listed(const std::string& user, const std::string& id) {
    clients::ListMemoriesArgs listing{.user_id = user, .agent_id = AGENT};
    const Ids stored = ids(loop.run_until_complete(manager->list_memories(std::move(listing))));
    return std::find(stored.begin(), stored.end(), id) != stored.end();
  }
};

TEST_P(KnowledgeGraphRoadOverElasticsearch, NoReadBackTakesAnUnreadableMemoryForAGoneOne) {
  const std::string ana_at_acme = alice_rows[0];
  int round = 0;
  for (const Fault fault : all_faults()) {
    SCOPED_TRACE(fault_name(fault));
    {
      SCOPED_TRACE("a hybrid search's read-back");
      arm(fault, true);
      (void)search("alice", "How is Ana related to Acme?");
      es->clear_faults();
      EXPECT_TRUE(graph_owners().contains(source_of(ana_at_acme)));
      EXPECT_FALSE(facts_in(search("alice", "How is Ana related to Acme?")).empty());
    }
    {
      SCOPED_TRACE("a graph write's read-back");
      const std::string user = "kim" + std::to_string(round++);
      Ids added;
      loop.run_until_complete([&]() -> host::Task<void> {
        neo4j.hold("upsert_owned_node");
        auto adding = host::create_task(manager->add(add_args(user, {Message::user("Bo works at Beta")})));
        EXPECT_TRUE(co_await eventually([&] { return neo4j.waiting("upsert_owned_node") > 0; }));
        // The memory is stored; its graph write is under way when the store starts failing.
        arm(fault, true);
        neo4j.open("upsert_owned_node");
        added = ids(co_await adding.wait());
        es->clear_faults();
      }());
      ASSERT_EQ(added.size(), 1u);
      EXPECT_TRUE(graph_owners().contains(source_of(added[0])));
      EXPECT_FALSE(facts_in(search(user, "Where does Bo work?")).empty());
    }
    {
      SCOPED_TRACE("a delete by id");
      arm(fault, false);
      clients::DeleteArgs deleting{.memory_ids = Ids{ana_at_acme}, .user_id = "alice", .agent_id = AGENT};
      Ids deleted;
      try {
        deleted = ids(loop.run_until_complete(manager->delete_(std::move(deleting))));
      } catch (const host::Exception&) {
      }
      es->clear_faults();
      EXPECT_TRUE(deleted.empty()) << ::testing::PrintToString(deleted);
      EXPECT_TRUE(listed("alice", ana_at_acme));
      EXPECT_TRUE(graph_owners().contains(source_of(ana_at_acme)));
      EXPECT_FALSE(facts_in(search("alice", "How is Ana related to Acme?")).empty());
    }
  }
  // A memory really deleted, whose graph clean-up failed, loses its facts at the next search.
  const Ids gone = ids(add("lena", {"Ana works at Acme"}));
  ASSERT_EQ(gone.size(), 1u);
  neo4j.inject_fault({.kind = "fetch_contribution_relationships", .code = "Neo.TransientError.General.DatabaseUnavailable"});
  clients::DeleteArgs deleting{.memory_ids = gone, .user_id = "lena", .agent_id = AGENT};
  EXPECT_EQ(ids(loop.run_until_complete(manager->delete_(std::move(deleting)))), gone);
  ASSERT_TRUE(graph_owners().contains(source_of(gone[0]))) << "the clean-up was expected to fail";
  EXPECT_TRUE(facts_in(search("lena", "How is Ana related to Acme?")).empty());
  EXPECT_FALSE(graph_owners().contains(source_of(gone[0])));
}

// Two collections share one graph store. A search of the second for alice reaches the facts of
// her memories in the first, which the second's index does not hold: they are the first's to
// read, and stay.
TEST_P(KnowledgeGraphRoadOverElasticsearch, ACollectionLeavesTheFactsOfAnotherCollectionsMemories) {
  const Json graph{
      {"graph_data_store",
       {{"provider", "neo4j"}, {"config", {{"uri", neo4j.base_url()}, {"user", "neo4j"}, {"password", "secret"}}}}},
      {"text_to_graph",
       {{"model_id", "gpt-test"}, {"credentials", {{"api_key", "sk-test"}, {"base_url", openai.base_url()}}}}}};
  const builder::MemoryConfigInput other_config = test_support::manager_config_of(test_support::peer_manager_config(
      test_support::engine_config(
          {.openai_base_url = openai.base_url(),
           .dims = DIMS,
           .vector_store = test_support::elasticsearch_vector_store(es->base_url(), "graph_road_b", DIMS)}),
      {{"knowledge_graph", graph}}));
  auto other = std::make_unique<MemoryManager>(MemoryManager::Options{.config = other_config});
  // The second collection holds memories of its own, so its index answers "no such document".
  ASSERT_EQ(loop.run_until_complete(other->add(add_args("alice", {Message::user("Bo works at Beta")}))).size(), 1u);
  const std::set<std::string> owners_before = graph_owners();
  clients::SearchArgs args{.query = "How is Ana related to Acme?", .user_id = "alice", .agent_id = AGENT, .threshold = 0.0};
  (void)loop.run_until_complete(other->search(std::move(args)));
  loop.run_until_complete(other->aclose());
  EXPECT_EQ(graph_owners(), owners_before);
  EXPECT_FALSE(facts_in(search("alice", "How is Ana related to Acme?")).empty());
}

// A maintenance rewrite the graph store refused in one run is replayed by the next, each run
// with an engine client of its own that nothing has started yet: the write's read-back starts
// it, finds the memory standing, and keeps the memory's facts.
TEST_P(KnowledgeGraphRoadOverElasticsearch, ARewriteReplayedByAFreshRunKeepsTheMemorysFacts) {
  clients::ListMemoriesArgs listing{.user_id = "alice", .agent_id = AGENT};
  std::optional<Chunk> lisbon_row;
  for (Chunk& row : loop.run_until_complete(manager->list_memories(std::move(listing))))
    if (row.id == alice_rows[1]) lisbon_row = row;
  ASSERT_TRUE(lisbon_row.has_value());
  lisbon_row->metadata["user_id"] = "alice";
  lisbon_row->metadata["agent_id"] = AGENT;
  const auto names_owned_by_lisbon_row = [&] {
    std::set<std::string> names;
    for (const auto& node : neo4j.snapshot().nodes) {
      const Json owners = node.properties.value("kg_owner_source_ids", Json::array());
      if (std::find(owners.begin(), owners.end(), Json(source_of(alice_rows[1]))) != owners.end())
        names.insert(node.properties.value("name", ""));
    }
    return names;
  };
  const std::set<std::string> before = names_owned_by_lisbon_row();
  ASSERT_FALSE(before.empty());
  const auto run = [&](bool refused) {
    // Each run builds its own memory client from the configuration, as a scheduled run does.
    auto support = memory_maintenance::_build_memory_maintenance_knowledge_support(
        {.memory_client = builder::build_from_env(std::nullopt, std::nullopt, std::nullopt, config),
         .config = std::make_shared<const builder::MemoryConfigInput>(config)});
    if (!support) throw std::runtime_error("no knowledge support");
    // Refused at every attempt of the run.
    if (refused)
      neo4j.inject_fault({.kind = "upsert_owned_node", .code = "Neo.TransientError.General.DatabaseUnavailable",
                          .times = MAINTENANCE_KNOWLEDGE_SYNC_MAX_ATTEMPTS});
    return loop.run_until_complete(
        support->coordinator->synchronize_maintenance_mutations({.updated_memories = {*lisbon_row}}));
  };
  EXPECT_EQ(ids(run(true).failed_updated_memories), Ids{alice_rows[1]});
  EXPECT_EQ(names_owned_by_lisbon_row(), before);
  EXPECT_EQ(ids(run(false).synchronized_updated_memories), Ids{alice_rows[1]});
  EXPECT_EQ(names_owned_by_lisbon_row(), before);
  EXPECT_FALSE(facts_in(search("alice", "How is Ana related to Lisbon?")).empty());
}

// A graph store that takes every request and never answers, under an operation limit of two
// seconds (widened by time_scale(), with the bound below): each operation ends within the limit
// (with a moment for its memory side), and a search answers its memory side with the cause of
// its missing facts.
class KnowledgeGraphRoadBesideASilentGraphStore : public KnowledgeGraphRoadOverElasticsearch {
 protected:
  static inline const int LIMIT_SEC = test_support::scaled_operation_limit_sec(2);

  void SetUp() override {
    limit_env.set("OPERATION_TIMEOUT_SEC", std::to_string(LIMIT_SEC));
    KnowledgeGraphRoadOverElasticsearch::SetUp();
  }

  void silence_graph_store() {
    Ids kinds = test_support::Neo4jServer::client_kinds();
    kinds.insert(kinds.end(), {"traverse_nodes", "traverse_relationships"});
    for (const std::string& kind : kinds)
      neo4j.inject_fault({.kind = kind, .reply = test_support::HttpReply::hang(), .times = 1000000});
  }

  template <class Operation>
  std::chrono::milliseconds timed(Operation operation) {
    const auto started = std::chrono::steady_clock::now();
    operation();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  }

  test_support::ScopedEnv limit_env;
};

TEST_P(KnowledgeGraphRoadBesideASilentGraphStore, AddUpdateAndSearchEndWithinTheOperationLimit) {
  // The limit, and a moment for the memory side and the read-back after it.
  const auto WITHIN = test_support::scaled(std::chrono::milliseconds(2000 + 1500));
  silence_graph_store();
  test_support::LogCapture logs{"HybridMemoryRetriever"};
  Ids added;
  EXPECT_LT(timed([&] { added = ids(add("kim", {"Bo works at Beta"})); }), WITHIN);
  ASSERT_EQ(added.size(), 1u);
  std::optional<Chunk> updated;
  EXPECT_LT(timed([&] {
              updated = loop.run_until_complete(manager->update(
                  {.memory_id = added[0], .new_content = "Bo works at Gamma", .user_id = "kim", .agent_id = AGENT}));
            }),
            WITHIN);
  EXPECT_TRUE(updated.has_value());
  std::vector<Chunk> rows;
  EXPECT_LT(timed([&] { rows = search("alice", "How is Ana related to Acme?"); }), WITHIN);
  // The memory side answers; the graph side's cause is said once.
  EXPECT_FALSE(rows.empty());
  EXPECT_TRUE(facts_in(rows).empty());
  const Ids warnings = logs.texts(vesk_core::LogLevel::warning);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "memory_operation_failure_cause operation=knowledge.search error_type=TimeoutError "
                       "cause=operation_timeout limit_sec=" + std::to_string(LIMIT_SEC)),
            1)
      << ::testing::PrintToString(warnings);
}

INSTANTIATE_TEST_SUITE_P(Elasticsearch, KnowledgeGraphRoadBesideASilentGraphStore,
                         ::testing::Values(Backend::engine_elasticsearch_store), backend_name);

INSTANTIATE_TEST_SUITE_P(Elasticsearch, KnowledgeGraphRoadOverElasticsearch,
                         ::testing::Values(Backend::engine_elasticsearch_store), backend_name);

// The road whose memory search is a request the test can hold at its stand-in.
class KnowledgeGraphRoadOverHttp : public KnowledgeGraphRoad {
 protected:
  // Holds the next memory search and every graph traversal, starts a relational search for
  // alice, and reports whether both requests were waiting at once within ten seconds. A
  // search that ran its two halves one after the other never gets there: the second half
  // starts only when the held first one is answered.
  host::Task<bool> both_halves_held(host::TaskHandle<std::vector<Chunk>>& search) {
    search_hold = memory.hold("POST", "/search");
    neo4j.hold("traverse_nodes");
    clients::SearchArgs args{.query = "How is Ana related to Acme?", .user_id = "alice", .agent_id = AGENT,
                             .threshold = 0.0};
    search = host::create_task(manager->search(std::move(args)));
    co_return co_await eventually([&] { return search_hold->is_held() && neo4j.waiting("traverse_nodes") > 0; });
  }

  void release_both() {
    search_hold->release();
    neo4j.open("traverse_nodes");
  }

  std::shared_ptr<test_support::RequestHold> search_hold;
};

TEST_P(KnowledgeGraphRoadOverHttp, TheMemorySearchAndTheTraversalAreInFlightTogether) {
  std::vector<Chunk> rows;
  bool together = false;
  loop.run_until_complete([&]() -> host::Task<void> {
    host::TaskHandle<std::vector<Chunk>> search;
    together = co_await both_halves_held(search);
    release_both();
    rows = co_await search.wait();
  }());
  EXPECT_TRUE(together);
  // Both halves answered, and only alice's rows and facts did.
  const std::vector<Chunk> facts = facts_in(rows);
  EXPECT_FALSE(facts.empty());
  for (const Chunk& fact : facts) EXPECT_EQ(fact.metadata.value("kg_user_id", ""), "alice");
  ASSERT_GT(rows.size(), facts.size());
  for (const Chunk& row : rows) {
    if (row.metadata.value("kg_source_kind", "") == "kg") continue;
    EXPECT_NE(std::find(alice_rows.begin(), alice_rows.end(), row.id), alice_rows.end()) << row.id;
  }
}

TEST_P(KnowledgeGraphRoadOverHttp, CancellingASearchWithBothHalvesInFlightEndsItCancelled) {
  test_support::LogCapture logs{"HybridMemoryRetriever"};
  bool together = false;
  bool cancelled = false;
  loop.run_until_complete([&]() -> host::Task<void> {
    host::TaskHandle<std::vector<Chunk>> search;
    together = co_await both_halves_held(search);
    search.cancel();
    cancelled = co_await test_support::ends_cancelled(search);
    release_both();
  }());
  EXPECT_TRUE(together);
  EXPECT_TRUE(cancelled);
  // Cancellation is no failure of either half.
  EXPECT_TRUE(logs.texts(vesk_core::LogLevel::warning).empty());
  // The manager serves the next search as usual.
  EXPECT_FALSE(facts_in(search("alice", "How is Ana related to Acme?")).empty());
}

INSTANTIATE_TEST_SUITE_P(HttpMemoryService, KnowledgeGraphRoadOverHttp, ::testing::Values(Backend::http_memory_service),
                         backend_name);

}  // namespace
}  // namespace vesk_memory::knowledge
