// The host's event loop keeps turning while a MemoryManager operation waits on the network:
// for every operation of every road, a stand-in holds one request the operation makes (an index
// check, a document write, a search, a point-in-time release, a model call, a graph write) and
// a ticker task on the host's loop must keep counting meanwhile (see LoopTurnWatch). A road that
// sent that request from the loop's own thread would freeze the ticker until the release.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/graph_component.hpp"
#include "support/graph_extraction_responder.hpp"
#include "support/loop_turn_watch.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/memory_server.hpp"
#include "support/neo4j_server.hpp"
#include "support/openai_server.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_inference/openai_em_invoker.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_loop_turns_test {
namespace {

using host::Json;
using test_support::HeldRequest;
using test_support::LoopTurnWatch;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
constexpr int DIMS = 16;

struct Servers {
  test_support::MemoryServer memory{{.api_key = "server-key"}};
  test_support::ElasticsearchServer elasticsearch;
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  test_support::Neo4jServer neo4j;
};

// Serves both as the engine's model and as the graph's, so a hold on "chat/completions" stops
// whichever of them calls first.
std::shared_ptr<vesk_inference::OpenAILMInvoker> lm_on(const Servers& servers) {
  return std::make_shared<vesk_inference::OpenAILMInvoker>(vesk_inference::OpenAILMInvoker::Options{
      .model_name = "gpt-test", .api_key = "sk-test", .base_url = servers.openai.base_url()});
}

// The in-process engine over the Elasticsearch stand-in, its model and embedder on the
// OpenAI-compatible stand-in.
MemoryManager::Options engine_over_elasticsearch(Servers& servers) {
  builder::MemoryManagerConfigBuilder builder;
  builder.memory_store.register_("elasticsearch", host::Value::Map{{"host", servers.elasticsearch.base_url()},
                                                                   {"collection_name", "loop_turns"},
                                                                   {"embedding_model_dims", DIMS}});
  auto em = std::make_shared<vesk_inference::OpenAIEMInvoker>(vesk_inference::OpenAIEMInvoker::Options{
      .model_name = "embed-test", .api_key = "sk-test", .base_url = servers.openai.base_url()});
  builder.embedding.register_(em, {.embedding_dims = DIMS});
  builder.llm.register_(lm_on(servers));
  return {.config = builder.build()};
}

// The HTTP client over the self-hosted memory-server stand-in.
MemoryManager::Options http_self_hosted(Servers& servers) {
  return {.api_key = "server-key", .host = servers.memory.host()};
}

// The engine over its own "memory" store with a knowledge graph in the Neo4j stand-in, whose
// text-to-graph model is the OpenAI-compatible stand-in.
MemoryManager::Options engine_with_knowledge_graph(Servers& servers) {
  const auto lm = lm_on(servers);
  builder::MemoryManagerConfigBuilder builder;
  builder.memory_store.register_("memory", host::Value::Map{{"collection_name", "loop_turns"},
                                                            {"embedding_model_dims", DIMS}});
  builder.embedding.register_(std::make_shared<vesk_inference::HashingEMInvoker>(
                                  vesk_inference::HashingEMInvoker::Options{.dimensions = DIMS}),
                              {.embedding_dims = DIMS});
  builder.llm.register_(lm);
  builder.knowledge_graph.enable(lm, {.uri = servers.neo4j.base_url(), .user = "neo4j", .password = "secret"});
  return {.config = builder.build()};
}

// The hold takes effect as soon as this is called, not when the operation starts; the same is true
// of the three helpers that follow. Call them only after the seeding is done, or the seeding add
// could block on the request.
HeldRequest es(Servers& servers, const char* api) { return test_support::held(servers.elasticsearch.hold(api)); }
HeldRequest openai(Servers& servers, const char* endpoint) { return test_support::held(servers.openai.hold(endpoint)); }
// The route is a pattern such as "/memories/{id}", so a case can hold an update or delete without
// knowing the seeded id when the table is written.
HeldRequest memory_server(Servers& servers, const char* method, const char* route) {
  return test_support::held(servers.memory.hold(method, route));
}
// Builds the handle by hand from the server's hold, waiting and open calls. The request counts as
// held once at least one caller is waiting on this kind. Both lambdas own a string copy of the
// kind but only refer to the servers, which must therefore still exist when the request is
// released.
HeldRequest neo4j(Servers& servers, const char* kind) {
  servers.neo4j.hold(kind);
  return {.is_held = [&servers, kind = std::string(kind)] { return servers.neo4j.waiting(kind) > 0; },
          .release = [&servers, kind = std::string(kind)] { servers.neo4j.open(kind); }};
}

// The text is taken by value so that it lives in the coroutine's frame; a reference to the
// caller's temporary could dangle once the coroutine suspends. The same goes for the query and id
// parameters below.
host::Task<std::vector<Chunk>> add(MemoryManager& manager, std::string text, bool infer = false) {
  co_return co_await manager.add({.user_id = USER,
                                  .agent_id = AGENT,
                                  .messages = std::vector<Message>{Message::user(std::move(text))},
                                  .infer = infer});
}

// A threshold of 0.0 keeps a low similarity score from dropping the seeded row, which the cases
// count on finding.
host::Task<std::vector<Chunk>> search(MemoryManager& manager, std::string query = "green tea") {
  co_return co_await manager.search(
      {.query = std::move(query), .user_id = USER, .agent_id = AGENT, .threshold = 0.0});
}

host::Task<std::vector<Chunk>> list(MemoryManager& manager) {
  co_return co_await manager.list_memories({.user_id = USER, .agent_id = AGENT});
}

// Turns the optional row into a list of one or none. An update that finds nothing thus answers 0
// rows and fails a case that expects 1.
host::Task<std::vector<Chunk>> update(MemoryManager& manager, std::string id) {
  std::optional<Chunk> row = co_await manager.update(
      {.memory_id = std::move(id), .new_content = "Alice drinks jasmine tea", .user_id = USER, .agent_id = AGENT});
  co_return row ? std::vector<Chunk>{*row} : std::vector<Chunk>{};
}

host::Task<std::vector<Chunk>> delete_one(MemoryManager& manager, std::string id) {
  co_return co_await manager.delete_({.memory_ids = std::vector<std::string>{std::move(id)}, .user_id = USER,
                                      .agent_id = AGENT});
}

// Names no ids, so the whole scope of this user and agent is deleted. Over Elasticsearch this is
// what opens and closes a point in time, which the scope walk cases hold.
host::Task<std::vector<Chunk>> delete_all(MemoryManager& manager) {
  co_return co_await manager.delete_({.user_id = USER, .agent_id = AGENT});
}

// Has to find the matching memories before it can delete them, so a case may hold either half: the
// engine case holds the search, the HTTP case the DELETE that follows it.
host::Task<std::vector<Chunk>> delete_by_query(MemoryManager& manager) {
  co_return co_await manager.delete_by_user_query(
      {.query = "green tea", .user_id = USER, .agent_id = AGENT, .threshold = 0.0});
}

using Road = std::function<MemoryManager::Options(Servers&)>;

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct Case {
  const char* name;
  Road road;
  // Store one memory first (which also starts an engine): false for what the first use does.
  bool seeded;
  // A function rather than a ready hold, because the table is built before any test has its
  // servers; the test calls it after seeding.
  std::function<HeldRequest(Servers&)> hold;
  // The operation under watch, given the seeded memory's id ("" when none).
  std::function<host::Task<std::vector<Chunk>>(MemoryManager&, std::string)> operation;
  // The rows the operation answers, once the request is released; nothing: not checked.
  std::optional<std::size_t> rows;
  // Prepares a stand-in before the operation (a fault), if needed.
  std::function<void(Servers&)> arrange = nullptr;
  // When true, the case is skipped in a build without the graph component. It comes after the
  // fault hook, so a graph row has to write nullptr for that hook to reach it.
  bool needs_knowledge_graph = false;
};

// Values follow the member order of Case, and the number after the operation is the expected row
// count. Seeding is off where it would use up the event under watch: EngineIndexCheckOnFirstUse
// needs an engine that has not started, and so lists 0 rows. Most others act on the one seeded
// memory, hence 1. Both failing walks expect 0, since nothing is reported as deleted.
const Case CASES[] = {
    // In-process engine over Elasticsearch.
    {"EngineIndexCheckOnFirstUse", engine_over_elasticsearch, false,
     [](Servers& s) { return es(s, "indices.exists"); },
     [](MemoryManager& m, std::string) { return list(m); }, 0},
    {"EngineDocumentWriteOnAdd", engine_over_elasticsearch, true, [](Servers& s) { return es(s, "bulk"); },
     [](MemoryManager& m, std::string) { return add(m, "Alice avoids coffee"); }, 1},
    {"EngineModelCallOnInferredAdd", engine_over_elasticsearch, false,
     [](Servers& s) { return openai(s, "chat/completions"); },
     [](MemoryManager& m, std::string) { return add(m, "I avoid coffee", true); }, 1},
    {"EngineQueryEmbeddingOnSearch", engine_over_elasticsearch, true,
     [](Servers& s) { return openai(s, "embeddings"); }, [](MemoryManager& m, std::string) { return search(m); }, 1},
    {"EngineVectorSearch", engine_over_elasticsearch, true, [](Servers& s) { return es(s, "search"); },
     [](MemoryManager& m, std::string) { return search(m); }, 1},
    {"EngineRetrievalTimeWriteAfterSearch", engine_over_elasticsearch, true, [](Servers& s) { return es(s, "bulk"); },
     [](MemoryManager& m, std::string) { return search(m); }, 1},
    {"EngineListingPage", engine_over_elasticsearch, true, [](Servers& s) { return es(s, "search"); },
     [](MemoryManager& m, std::string) { return list(m); }, 1},
    {"EngineUpdateWrite", engine_over_elasticsearch, true, [](Servers& s) { return es(s, "update"); },
     [](MemoryManager& m, std::string id) { return update(m, std::move(id)); }, 1},
    {"EngineDeleteById", engine_over_elasticsearch, true, [](Servers& s) { return es(s, "delete"); },
     [](MemoryManager& m, std::string id) { return delete_one(m, std::move(id)); }, 1},
    {"EngineScopeWalkOpensItsPointInTime", engine_over_elasticsearch, true,
     [](Servers& s) { return es(s, "open_point_in_time"); },
     [](MemoryManager& m, std::string) { return delete_all(m); }, 1},
    {"EngineScopeWalkReleasesItsPointInTime", engine_over_elasticsearch, true,
     [](Servers& s) { return es(s, "close_point_in_time"); },
     [](MemoryManager& m, std::string) { return delete_all(m); }, 1},
    // The page read fails: the walk is dropped on the loop with its point in time still open.
    {"EngineFailedScopeWalkReleasesItsPointInTime", engine_over_elasticsearch, true,
     [](Servers& s) { return es(s, "close_point_in_time"); },
     [](MemoryManager& m, std::string) { return delete_all(m); }, 0,
     [](Servers& s) {
       // Armed after the seeding, so the search that fails is the walk's page read. The held
       // request is then the release that follows the failure.
       s.elasticsearch.inject_fault(
           {.api = "search", .reply = test_support::ElasticsearchServer::error_reply(503, "unavailable", "busy")});
     }},
    // A page arrives but its row cannot be shaped (an id that is no text): the walk ends with
    // an error and is dropped on the loop with its point in time still open.
    {"EngineScopeWalkWithAnUnreadableRowReleasesItsPointInTime", engine_over_elasticsearch, true,
     [](Servers& s) { return es(s, "close_point_in_time"); },
     [](MemoryManager& m, std::string) { return delete_all(m); }, 0,
     [](Servers& s) {
       // One hit with the number 5 in place of an id string. The reply itself is well-formed JSON,
       // so the walk fails while reading the row, not on an error answer as in the case above.
       const host::Json page = {
           {"hits", {{"hits", host::Json::array({{{"_id", 5}, {"_source", host::Json::object()}, {"sort", {1}}}})}}}};
       s.elasticsearch.inject_fault({.api = "search", .reply = test_support::HttpReply::json(page)});
     }},
    {"EngineDeleteByQuery", engine_over_elasticsearch, true, [](Servers& s) { return es(s, "search"); },
     [](MemoryManager& m, std::string) { return delete_by_query(m); }, 1},
    // HTTP client over the self-hosted memory server.
    {"HttpAdd", http_self_hosted, false, [](Servers& s) { return memory_server(s, "POST", "/memories"); },
     [](MemoryManager& m, std::string) { return add(m, "Ana drinks green tea"); }, 1},
    {"HttpSearch", http_self_hosted, true, [](Servers& s) { return memory_server(s, "POST", "/search"); },
     [](MemoryManager& m, std::string) { return search(m); }, 1},
    {"HttpList", http_self_hosted, true, [](Servers& s) { return memory_server(s, "GET", "/memories"); },
     [](MemoryManager& m, std::string) { return list(m); }, 1},
    {"HttpUpdate", http_self_hosted, true, [](Servers& s) { return memory_server(s, "PUT", "/memories/{id}"); },
     [](MemoryManager& m, std::string id) { return update(m, std::move(id)); }, 1},
    {"HttpDeleteById", http_self_hosted, true,
     [](Servers& s) { return memory_server(s, "DELETE", "/memories/{id}"); },
     [](MemoryManager& m, std::string id) { return delete_one(m, std::move(id)); }, 1},
    {"HttpDeleteByQuery", http_self_hosted, true,
     [](Servers& s) { return memory_server(s, "DELETE", "/memories/{id}"); },
     [](MemoryManager& m, std::string) { return delete_by_query(m); }, 1},
    // Knowledge graph beside the engine.
    {"GraphWriteOnAdd", engine_with_knowledge_graph, true, [](Servers& s) { return neo4j(s, "upsert_owned_node"); },
     [](MemoryManager& m, std::string) { return add(m, "Ana works at Acme"); }, 1, nullptr, true},
    {"GraphModelCallOnAdd", engine_with_knowledge_graph, true,
     [](Servers& s) { return openai(s, "chat/completions"); },
     [](MemoryManager& m, std::string) { return add(m, "Ana lives in Lisbon"); }, 1, nullptr, true},
    {"GraphTraversalOnSearch", engine_with_knowledge_graph, true,
     [](Servers& s) { return neo4j(s, "traverse_nodes"); },
     [](MemoryManager& m, std::string) { return search(m, "What does Ana drink?"); }, std::nullopt, nullptr, true},
};

// Owns everything a test runs on. Members are destroyed in reverse order, so the manager goes
// before the loop and the servers it talks to, and the environment goes last.
class HostLoopKeepsTurning : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (GetParam().needs_knowledge_graph) {
      // GTEST_SKIP returns from SetUp at once and the test body does not run. The manager is then
      // still null, which is why TearDown checks it.
      if (!test_support::graph_component_linked()) GTEST_SKIP() << test_support::NO_GRAPH_COMPONENT;
    }
    // Extraction requests get one fact; graph extraction requests their nodes.
    servers.openai.set_chat_responder([](const Json& request) {
      // Tells the two kinds of request apart by looking for "facts" anywhere in the serialized
      // request. A graph case whose text held that word would get the wrong reply. The single fact
      // is what makes EngineModelCallOnInferredAdd answer exactly 1 row.
      if (request.dump().find("facts") != std::string::npos) return std::string(R"({"facts": ["Avoids coffee"]})");
      return test_support::graph_extraction_reply(request);
    });
    manager = std::make_unique<MemoryManager>(GetParam().road(servers));
  }

  // Closing the manager is itself a coroutine, so it has to finish on the loop before the manager
  // is destroyed and the loop closed. A skipped test has only the loop to close.
  void TearDown() override {
    if (manager) loop.run_until_complete(manager->aclose());
    manager.reset();
    loop.close();
  }

  test_support::LoopbackManagerEnv env;
  Servers servers;
  host::EventLoop loop;
  // A pointer because the road is known only from the test's parameter in SetUp; it stays null
  // when the case is skipped.
  std::unique_ptr<MemoryManager> manager;
};

TEST_P(HostLoopKeepsTurning, WhileTheStandInHoldsTheRequest) {
  const Case& c = GetParam();
  std::string seeded_id;
  if (c.seeded) {
    const std::vector<Chunk> rows = loop.run_until_complete(add(*manager, "Ana drinks green tea"));
    // Asserted rather than expected, since the next line reads the first row.
    ASSERT_EQ(rows.size(), 1u);
    seeded_id = rows[0].id;
  }
  if (c.arrange) c.arrange(servers);

  // The hold is in place before the operation's coroutine is created on the next line, so even its
  // first request can be caught.
  LoopTurnWatch watch(c.hold(servers));
  const std::vector<Chunk> rows = loop.run_until_complete(watch.around(c.operation(*manager, seeded_id)));

  // Shows that the case tested something: if the operation stopped sending this request, or the
  // case named the wrong one, a plain row count could still match.
  EXPECT_TRUE(watch.held()) << "the operation never made the held request";
  EXPECT_GE(watch.ticks_while_held(), LoopTurnWatch::TICKS) << "the host's loop stood still while the request was held";
  // GraphTraversalOnSearch leaves the count unset, so there only the hold and the ticks are
  // checked.
  if (c.rows) EXPECT_EQ(rows.size(), *c.rows);
}

// Runs the test once per row and names it after the row, for example
// EveryRoad/HostLoopKeepsTurning.WhileTheStandInHoldsTheRequest/HttpAdd. A new road or operation
// needs only a new row in CASES.
INSTANTIATE_TEST_SUITE_P(EveryRoad, HostLoopKeepsTurning, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_manager_loop_turns_test
}  // namespace vesk_memory
