// The one rule of "this memory is gone": only the store's own "no such document" answer.
//
// Elasticsearch answers a get of a missing document with 404 and {"_index", "_id", "found":
// false}, a delete of one with 404 and {"_index", "_id", ..., "result": "not_found"}, "_index"
// naming the concrete index even when the request named an alias (Elasticsearch Reference, Get
// API and Delete API, "Response body"; Aliases); a missing index is a 404 whose body is an error
// of type index_not_found_exception (Reference, "Common options", error responses). The memory
// services answer an unknown memory id with 404 and the error document {"detail": "Memory not
// found"} as application/json (Server API and Platform API: "Get Memory", "Delete Memory", 404).
// The server's framework writes every error it raises in that {"detail": ...} shape, a route it
// does not serve too ({"detail": "Not Found"}), so only that one text says the memory is
// missing. Anything else in front of them (an API
// gateway's {"message": "no Route matched with those values"}, an RFC 9457
// application/problem+json document, {}, an HTML page, an empty body) says nothing about the
// memory: the memory is then unknown, never gone.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "elasticsearch/errors.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "http/errors.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/graph_component.hpp"
#include "support/graph_extraction_responder.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/neo4j_server.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/memory_absence.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory::clients {
namespace memory_absence_test {
namespace {

using host::Json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::OwnerRoadKind;
using vesk_core::Chunk;

// ---- The rule ---------------------------------------------------------------------------------

// The index a reader over the alias "memories" reads: the alias's name, or the index behind it.
bool reads_memories(const std::string& index) { return index == "memories" || index == "memories-v2"; }

TEST(MemoryAbsence, OnlyElasticsearchsOwnNoSuchDocumentOfTheIndexReadSaysGone) {
  struct Case {
    const char* name;
    Json body;
    bool gone;
  };
  const Case cases[] = {
      {"a get's found: false", {{"_index", "memories"}, {"_id", "m1"}, {"found", false}}, true},
      {"a delete's not_found", {{"_index", "memories"}, {"_id", "m1"}, {"_version", 3}, {"result", "not_found"}}, true},
      {"through the alias: the index behind it", {{"_index", "memories-v2"}, {"_id", "m1"}, {"found", false}}, true},
      {"another index", {{"_index", "archive-2019"}, {"_id", "m1"}, {"found", false}}, false},
      {"another index's not_found", {{"_index", "archive-2019"}, {"_id", "m1"}, {"result", "not_found"}}, false},
      {"another document's answer", {{"_index", "memories"}, {"_id", "m2"}, {"found", false}}, false},
      {"no index named", {{"_id", "m1"}, {"found", false}}, false},
      {"found: true", {{"_index", "memories"}, {"_id", "m1"}, {"found", true}}, false},
      {"a deleted result", {{"_index", "memories"}, {"_id", "m1"}, {"result", "deleted"}}, false},
      {"a missing index",
       {{"error", {{"type", "index_not_found_exception"}, {"reason", "no such index [memories]"}}}, {"status", 404}},
       false},
      {"a service's error document", {{"detail", "Memory not found"}}, false},
      {"a page of a proxy", Json("<html><body>Not Found</body></html>"), false},
      {"no body", Json(nullptr), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(elasticsearch_says_no_document(c.body, "m1", reads_memories), c.gone);
  }
  // The reader is asked only of a not-found answer for the document.
  int asked = 0;
  const ReadsIndex counting = [&asked](const std::string&) { return ++asked, true; };
  EXPECT_FALSE(elasticsearch_says_no_document({{"_index", "x"}, {"_id", "m2"}, {"found", false}}, "m1", counting));
  EXPECT_FALSE(elasticsearch_says_no_document({{"_index", "x"}, {"_id", "m1"}, {"found", true}}, "m1", counting));
  EXPECT_EQ(asked, 0);
}

TEST(MemoryAbsence, OnlyAMemoryServicesOwnErrorDocumentSaysGone) {
  struct Case {
    const char* name;
    int status;
    http::Headers headers;
    std::string body;
    bool gone;
  };
  const http::Headers json_type{{"content-type", "application/json"}};
  const Case cases[] = {
      {"the service's own", 404, json_type, R"({"detail":"Memory not found"})", true},
      {"the service's own, its media type with parameters", 404, {{"Content-Type", "Application/JSON; charset=utf-8"}},
       R"({"detail": "Memory not found"})", true},
      // The service's framework answers a route it does not serve (a prefix set wrong, a path
      // of another version) in the same one-key shape.
      {"the framework's route-not-found", 404, json_type, R"({"detail":"Not Found"})", false},
      {"another detail of the service", 404, json_type, R"({"detail":"Project not found"})", false},
      {"the text in another case", 404, json_type, R"({"detail":"memory not found"})", false},
      {"a gateway's JSON 404", 404, json_type, R"({"message":"no Route matched with those values"})", false},
      {"an application/problem+json document", 404, {{"content-type", "application/problem+json"}},
       R"({"type":"about:blank","title":"Not Found","status":404,"detail":"Memory not found"})", false},
      {"a problem document as plain JSON", 404, json_type,
       R"({"type":"about:blank","title":"Not Found","status":404,"detail":"Memory not found"})", false},
      {"{}", 404, json_type, "{}", false},
      {"an empty detail", 404, json_type, R"({"detail":""})", false},
      {"a detail that is no text", 404, json_type, R"({"detail":{"code":"missing"}})", false},
      {"a list", 404, json_type, R"([{"detail":"Memory not found"}])", false},
      {"a proxy's HTML page", 404, {{"content-type", "text/html"}}, "<html><body>Not Found</body></html>", false},
      {"HTML labelled JSON", 404, json_type, "<html><body>Not Found</body></html>", false},
      {"an empty body", 404, {{"content-type", "application/json"}, {"content-length", "0"}}, "", false},
      {"no media type", 404, {}, R"({"detail":"Memory not found"})", false},
      {"the service's document with another status", 503, json_type, R"({"detail":"Memory not found"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_service_says_no_memory(http::HTTPStatusError("refused", c.status, c.headers, "", c.body)), c.gone);
  }
}

// ---- The store over an alias --------------------------------------------------------------------

// A store whose collection name is an alias (as after a migration): a not-found answer naming
// the index behind the alias is its own; one naming another index is not.
TEST(MemoryAbsenceOverAnAlias, TheIndexBehindTheAliasIsTheStoresOwnAndNoOtherIs) {
  test_support::ElasticsearchServer server;
  server.create_index("absence-vesk-memory-layout-2", {{"aliases", {{"absence", Json::object()}}}});
  server.create_index("archive-2019");
  ElasticsearchDB store(host::Value::Map{{"host", server.base_url()},
                                         {"collection_name", "absence"},
                                         {"embedding_model_dims", 2},
                                         {"auto_create_index", false}});
  struct Case {
    const char* index;
    bool gone;
  };
  for (const Case c : {Case{"absence-vesk-memory-layout-2", true}, Case{"absence", true}, Case{"archive-2019", false}}) {
    SCOPED_TRACE(c.index);
    server.inject_fault({.api = "get", .reply = HttpReply::json({{"_index", c.index}, {"_id", "m1"}, {"found", false}}, 404)});
    server.inject_fault({.api = "delete",
                         .reply = HttpReply::json({{"_index", c.index}, {"_id", "m1"}, {"result", "not_found"}}, 404)});
    if (c.gone) {
      EXPECT_FALSE(store.get("m1").has_value());
      EXPECT_NO_THROW(store.delete_("m1"));
    } else {
      EXPECT_THROW((void)store.get("m1"), elasticsearch::NotFoundError);
      EXPECT_THROW(store.delete_("m1"), elasticsearch::NotFoundError);
    }
    server.clear_faults();
  }
}

// ---- Through the manager: a hybrid search's, a delete's and an update's read-back ------------

constexpr const char* ABSENCE_AGENT = "concierge";
constexpr const char* ABSENCE_INDEX = "absence";
constexpr int ABSENCE_DIMS = 64;
constexpr int EVERY = 1'000'000;

// One 404 a read of memory `id` may meet, and whose own answer it is.
struct NotFoundAnswer {
  const char* name;
  std::function<HttpReply(const std::string& id)> reply;
  bool elasticsearchs_own = false;
  bool services_own = false;
};

std::vector<NotFoundAnswer> not_found_answers() {
  return {
      {"ElasticsearchsOwn",
       [](const std::string& id) { return HttpReply::json({{"_index", ABSENCE_INDEX}, {"_id", id}, {"found", false}}, 404); },
       true},
      {"AnotherIndex",
       [](const std::string& id) { return HttpReply::json({{"_index", "archive-2019"}, {"_id", id}, {"found", false}}, 404); }},
      {"AnotherId",
       [](const std::string&) {
         return HttpReply::json({{"_index", ABSENCE_INDEX}, {"_id", "someone-else"}, {"found", false}}, 404);
       }},
      {"NoIndex", [](const std::string& id) { return HttpReply::json({{"_id", id}, {"found", false}}, 404); }},
      {"TheServicesOwn", [](const std::string&) { return HttpReply::json({{"detail", "Memory not found"}}, 404); },
       false, true},
      {"AGatewaysJson404",
       [](const std::string&) { return HttpReply::json({{"message", "no Route matched with those values"}}, 404); }},
      {"ProblemJson",
       [](const std::string&) {
         return HttpReply::text(
             R"({"type":"about:blank","title":"Not Found","status":404,"detail":"Memory not found"})", 404,
             "application/problem+json");
       }},
      {"EmptyObject", [](const std::string&) { return HttpReply::json(Json::object(), 404); }},
      {"Html",
       [](const std::string&) { return HttpReply::text("<html><body><h1>404 Not Found</h1></body></html>", 404, "text/html"); }},
      {"EmptyBody", [](const std::string&) { return HttpReply::text("", 404, "application/json"); }},
  };
}

// What a write told its caller.
enum class Told { done, failed, unconfirmed };

const char* told_name(Told told) {
  return told == Told::done ? "done" : told == Told::failed ? "failed" : "unconfirmed";
}

// A manager with the knowledge graph on one road, and the requests of its store to answer.
class AbsenceRoad {
 public:
  explicit AbsenceRoad(OwnerRoadKind kind) : kind(kind), road(kind) {
    road.servers.openai.set_chat_responder(test_support::graph_extraction_reply);
    if (kind == OwnerRoadKind::engine_elasticsearch) {
      auto lm = std::make_shared<vesk_inference::OpenAILMInvoker>(vesk_inference::OpenAILMInvoker::Options{
          .model_name = "gpt-test", .api_key = "sk-test", .base_url = road.servers.openai.base_url()});
      builder::MemoryManagerConfigBuilder builder;
      builder.memory_store.register_("elasticsearch", host::Value::Map{{"host", road.servers.elasticsearch.base_url()},
                                                                       {"collection_name", ABSENCE_INDEX},
                                                                       {"embedding_model_dims", ABSENCE_DIMS}});
      builder.embedding.register_(std::make_shared<vesk_inference::HashingEMInvoker>(
                                      vesk_inference::HashingEMInvoker::Options{.dimensions = ABSENCE_DIMS}),
                                  {.embedding_dims = ABSENCE_DIMS});
      builder.llm.register_(lm);
      builder.knowledge_graph.enable(lm, {.uri = neo4j.base_url(), .user = "neo4j", .password = "secret"});
      manager = std::make_unique<MemoryManager>(MemoryManager::Options{.config = builder.build()});
      return;
    }
    Mem0ClientOptions client_options{.api_key = "platform-key", .timeout_sec = 10};
    if (kind == OwnerRoadKind::http_self_hosted)
      client_options = {.api_key = "server-key", .timeout_sec = 10, .host = road.servers.memory.host()};
    auto client = std::make_shared<Mem0Client>(client_options);
    MemoryManager::Collaborators collaborators;
    collaborators.client_factory = [client](auto&&...) -> std::shared_ptr<BaseMemoryClient> { return client; };
    const host::Value graph_store = host::Value::map(
        {{"provider", "neo4j"},
         {"config", host::Value::map({{"uri", neo4j.base_url()}, {"user", "neo4j"}, {"password", "secret"}})}});
    const host::Value text_to_graph = host::Value::map(
        {{"model_id", "gpt-test"},
         {"credentials", host::Value::map({{"api_key", "sk-test"}, {"base_url", road.servers.openai.base_url()}})}});
    const host::Value config = host::Value::map(
        {{"knowledge_graph", host::Value::map({{"graph_data_store", graph_store}, {"text_to_graph", text_to_graph}})}});
    manager = std::make_unique<MemoryManager>(MemoryManager::Options{.config = config}, collaborators);
  }

  // Whether `answer` is this road's store's own "no such memory".
  bool owns(const NotFoundAnswer& answer) const {
    return kind == OwnerRoadKind::engine_elasticsearch ? answer.elasticsearchs_own : answer.services_own;
  }

  // From now on every read of memory `id` meets `answer`, and every search of memories finds
  // none (so a hybrid search reads its facts' memories back).
  void answer_reads(const std::string& id, const NotFoundAnswer& answer) {
    const HttpReply reply = answer.reply(id);
    if (kind == OwnerRoadKind::engine_elasticsearch) {
      road.servers.elasticsearch.inject_fault({.api = "get", .reply = reply, .times = EVERY});
      road.servers.elasticsearch.inject_fault(
          {.api = "search",
           .reply = HttpReply::json({{"took", 1},
                                     {"timed_out", false},
                                     {"hits", {{"total", {{"value", 0}, {"relation", "eq"}}}, {"max_score", nullptr}, {"hits", Json::array()}}}}),
           .times = EVERY});
      return;
    }
    const bool hosted = kind == OwnerRoadKind::http_hosted_platform;
    road.answer_first([reply, hosted, id](const HttpRequest& request) -> std::optional<HttpReply> {
      if (request.method == "POST" && (request.path == "/search" || request.path == "/v2/memories/search/"))
        return hosted ? HttpReply::json(Json::array()) : HttpReply::json({{"results", Json::array()}});
      if (request.method == "GET" && is_item(request.path, id)) return reply;
      return std::nullopt;
    });
  }

  // Runs `write`; its write request of memory `id` is answered 502 without being applied, and
  // every read of `id` after it meets `answer`.
  Told lost_write(const std::string& id, const NotFoundAnswer& answer, const char* es_write_api,
                  std::function<host::Task<bool>()> write) {
    const HttpReply reply = answer.reply(id);
    const HttpReply bad_gateway = HttpReply::text("<html><body>502 Bad Gateway</body></html>", 502, "text/html");
    std::thread arming;
    if (kind == OwnerRoadKind::engine_elasticsearch) {
      // The reads before the write find the memory; those after it meet the answer.
      std::shared_ptr<test_support::ElasticsearchHold> held = road.servers.elasticsearch.hold(es_write_api);
      arming = std::thread([this, held, reply, bad_gateway, es_write_api] {
        if (!held->wait_held()) return;
        road.servers.elasticsearch.inject_fault({.api = es_write_api, .reply = bad_gateway});
        road.servers.elasticsearch.inject_fault({.api = "get", .reply = reply, .times = EVERY});
        held->release();
      });
    } else {
      auto written = std::make_shared<std::atomic<bool>>(false);
      road.answer_first([written, reply, bad_gateway, id](const HttpRequest& request) -> std::optional<HttpReply> {
        const bool write = (request.method == "PUT" || request.method == "DELETE") &&
                           (is_item(request.path, id) || request.path == "/v1/batch/");
        if (write) {
          written->store(true);
          return bad_gateway;
        }
        if (written->load() && request.method == "GET" && is_item(request.path, id)) return reply;
        return std::nullopt;
      });
    }
    Told told = Told::failed;
    try {
      told = test_support::run_task(write()) ? Told::done : Told::failed;
    } catch (const MemoryWriteUnconfirmedError&) {
      told = Told::unconfirmed;
    } catch (const host::Exception&) {
      told = Told::failed;
    }
    if (arming.joinable()) arming.join();
    stop_answering();
    return told;
  }

  void stop_answering() {
    if (kind == OwnerRoadKind::engine_elasticsearch) {
      road.servers.elasticsearch.clear_faults();
      return;
    }
    road.answer_first({});
  }

  // Every source that owns a stored node or relationship of the graph.
  std::set<std::string> graph_owners() const {
    std::set<std::string> owners;
    const auto graph = neo4j.snapshot();
    const auto collect = [&](const Json& properties) {
      for (const Json& owner : properties.value("kg_owner_source_ids", Json::array())) owners.insert(owner.get<std::string>());
    };
    for (const auto& node : graph.nodes) collect(node.properties);
    for (const auto& relationship : graph.relationships) collect(relationship.properties);
    return owners;
  }

  OwnerRoadKind kind;
  test_support::OwnerRoad road;
  test_support::Neo4jServer neo4j;
  std::unique_ptr<MemoryManager> manager;

 private:
  // A path naming memory `id` alone: "/memories/<id>" or "/v1/memories/<id>/".
  static bool is_item(const std::string& path, const std::string& id) {
    return path == "/memories/" + id || path == "/v1/memories/" + id + "/";
  }
};

std::string source_of(const std::string& memory_id) { return "kg-memory-row:" + memory_id; }

struct AbsenceRoadCase {
  test_support::OwnerRoadCase road;
  NotFoundAnswer answer;
};

void PrintTo(const AbsenceRoadCase& c, std::ostream* out) { *out << c.road.name << " " << c.answer.name; }

std::vector<AbsenceRoadCase> absence_road_cases() {
  const test_support::OwnerRoadCase roads[] = {
      {"EngineElasticsearch", OwnerRoadKind::engine_elasticsearch},
      {"HttpSelfHosted", OwnerRoadKind::http_self_hosted},
      {"HttpHostedPlatform", OwnerRoadKind::http_hosted_platform},
  };
  std::vector<AbsenceRoadCase> cases;
  for (const test_support::OwnerRoadCase& road : roads)
    for (NotFoundAnswer& answer : not_found_answers()) cases.push_back({road, std::move(answer)});
  return cases;
}

class AbsenceReadBacks : public ::testing::TestWithParam<AbsenceRoadCase> {
 protected:
  void SetUp() override {
    if (!test_support::graph_component_linked()) GTEST_SKIP() << test_support::NO_GRAPH_COMPONENT;
  }

  test_support::LoopbackManagerEnv env;
};

// A memory that stands, read back after its write's answer was lost or for the facts of a
// hybrid search: only the road's own "no such memory" takes it for gone. Any other 404 leaves
// it unknown: its facts stay and answer, a delete is not answered as done, an update (whose
// answer may hide its being applied) is not answered as failed.
TEST_P(AbsenceReadBacks, OnlyTheStoresOwnNoSuchMemoryIsGone) {
  AbsenceRoad road(GetParam().road.kind);
  const NotFoundAnswer& answer = GetParam().answer;
  const bool gone = road.owns(answer);
  MemoryManager& manager = *road.manager;
  const auto add = [&](const std::string& user) {
    AddArgs args{.user_id = user,
                 .agent_id = ABSENCE_AGENT,
                 .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("Ana works at Acme")},
                 .infer = false};
    const std::vector<Chunk> rows = test_support::run_task(manager.add(std::move(args)));
    EXPECT_EQ(rows.size(), 1u) << user;
    return rows.empty() ? std::string() : rows.front().id;
  };
  const auto facts = [&](const std::string& user) {
    SearchArgs args{.query = "How is Ana related to Acme?", .user_id = user, .agent_id = ABSENCE_AGENT, .threshold = 0.0};
    std::size_t count = 0;
    for (const Chunk& row : test_support::run_task(manager.search(std::move(args))))
      count += row.metadata.value("kg_source_kind", "") == "kg" ? 1 : 0;
    return count;
  };

  {
    SCOPED_TRACE("a hybrid search's read-back");
    const std::string id = add("searcher");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(road.graph_owners().contains(source_of(id)));
    road.answer_reads(id, answer);
    const std::size_t found = facts("searcher");
    road.stop_answering();
    EXPECT_EQ(found == 0, gone) << found << " facts";
    EXPECT_EQ(road.graph_owners().contains(source_of(id)), !gone);
  }
  {
    SCOPED_TRACE("a delete's read-back");
    const std::string id = add("deleter");
    ASSERT_FALSE(id.empty());
    const Told told = road.lost_write(id, answer, "delete", [&]() -> host::Task<bool> {
      DeleteArgs args{.memory_ids = std::vector<std::string>{id}, .user_id = "deleter", .agent_id = ABSENCE_AGENT};
      const std::vector<Chunk> rows = co_await manager.delete_(std::move(args));
      co_return rows.size() == 1 && rows.front().id == id;
    });
    EXPECT_STREQ(told_name(told), told_name(gone ? Told::done : Told::unconfirmed));
  }
  {
    SCOPED_TRACE("an update's read-back");
    const std::string id = add("updater");
    ASSERT_FALSE(id.empty());
    const Told told = road.lost_write(id, answer, "update", [&]() -> host::Task<bool> {
      UpdateArgs args{.memory_id = id, .new_content = "Ana works at Beta", .user_id = "updater", .agent_id = ABSENCE_AGENT};
      co_return (co_await manager.update(std::move(args))).has_value();
    });
    EXPECT_STREQ(told_name(told), told_name(gone ? Told::failed : Told::unconfirmed));
  }
  test_support::run_task(manager.aclose());
}

INSTANTIATE_TEST_SUITE_P(Roads, AbsenceReadBacks, ::testing::ValuesIn(absence_road_cases()),
                         [](const ::testing::TestParamInfo<AbsenceRoadCase>& info) {
                           return std::string(info.param.road.name) + "_" + info.param.answer.name;
                         });

}  // namespace
}  // namespace memory_absence_test
}  // namespace vesk_memory::clients
