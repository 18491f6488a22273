// What a host gets from MemoryManager when the store or service behind a memory fails, for the
// six operations, on every road (the in-process engine over its "memory" store and over
// Elasticsearch, the HTTP client against a self-hosted memory server and against the hosted
// platform) and on the paths a manager routes through (the memory client alone, the knowledge
// graph's orchestrator, the reranking search):
//   - the engine's store and models run in process: a failure of theirs (a store that is down,
//     an answer of the wrong shape) ends each operation with its empty result (nothing for
//     update) and the client's warning line, on every path; but for an add over Elasticsearch
//     answered a success it cannot read, which may have been applied (MemoryWriteUnconfirmedError);
//   - a memory service that fails is a provider error: the manager's plain path answers the
//     empty result after the client's error line; the orchestrator and the reranking search
//     hand the error to the host, as they do every error of their memory client (but for the
//     hybrid search, which counts a failed memory side as no rows and says so); a 503 says
//     the request was not processed, so an add refused with it is answered as that failure;
//   - an answer of the wrong shape from a service is an ordinary error: the empty result and
//     the warning line, on every path;
//   - a page holding entries that are no rows (a number, a null, a row without its id) gives
//     the other rows, and a warning naming what was dropped and why;
//   - with the knowledge graph's own store down, the memories are still written, found and
//     deleted, each failed graph step logged.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "mem0/utils/factory.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_roads.hpp"
#include "support/graph_component.hpp"
#include "support/graph_extraction_responder.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/neo4j_server.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_error_contract_test {
namespace {

using host::Json;
using test_support::ElasticsearchServer;
using test_support::HttpReply;
using test_support::OwnerRoadKind;
using vesk_core::Chunk;
using vesk_core::LogLevel;

constexpr const char* CONTRACT_AGENT = "concierge";

// ---- The engine's "memory" store, with a switch that makes every call of it fail ---------------

// What the switchable store raises while it fails: a failure of the store itself, or an
// ordinary error of the absorbed set.
enum class ContractStoreFault { none, store_down, value_error };

struct ContractStoreSwitch {
  std::atomic<ContractStoreFault> fault{ContractStoreFault::none};
  // When set, every listing and search also answers a row whose payload is this value.
  std::optional<Json> stray_payload;
};

class ContractSwitchableStore : public mem0::MemoryVectorStore {
 public:
  ContractSwitchableStore(std::shared_ptr<ContractStoreSwitch> fault_switch, std::int64_t dims)
      : mem0::MemoryVectorStore(Options{.embedding_model_dims = dims}), _switch(std::move(fault_switch)) {}

  void insert(const std::vector<std::vector<float>>& vectors, const std::vector<Json>& payloads,
              const std::vector<std::string>& ids) override {
    fail_when_switched();
    mem0::MemoryVectorStore::insert(vectors, payloads, ids);
  }
  std::vector<mem0::OutputData> search(const mem0::VectorSearchArgs& args) override {
    fail_when_switched();
    return with_stray_row(mem0::MemoryVectorStore::search(args));
  }
  std::vector<mem0::OutputData> list(const mem0::VectorListArgs& args) override {
    fail_when_switched();
    return with_stray_row(mem0::MemoryVectorStore::list(args));
  }
  // A whole scope is read by a walk: a store that is down fails it as it fails a listing.
  std::unique_ptr<mem0::ListCursor> open_list_cursor(const Json& filters) override {
    fail_when_switched();
    return mem0::MemoryVectorStore::open_list_cursor(filters);
  }
  std::optional<mem0::OutputData> get(const std::string& vector_id) override {
    fail_when_switched();
    return mem0::MemoryVectorStore::get(vector_id);
  }
  std::optional<mem0::VersionedRow> get_versioned(const std::string& vector_id) override {
    fail_when_switched();
    return mem0::MemoryVectorStore::get_versioned(vector_id);
  }
  void delete_(const std::string& vector_id) override {
    fail_when_switched();
    mem0::MemoryVectorStore::delete_(vector_id);
  }
  void delete_if(const std::string& vector_id, const mem0::RowVersion& expected) override {
    fail_when_switched();
    mem0::MemoryVectorStore::delete_if(vector_id, expected);
  }

 private:
  void fail_when_switched() const {
    switch (_switch->fault.load()) {
      case ContractStoreFault::none: return;
      case ContractStoreFault::store_down: throw host::OSError("[Errno 5] Input/output error");
      case ContractStoreFault::value_error: throw host::ValueError("store refused the request");
    }
  }

  std::vector<mem0::OutputData> with_stray_row(std::vector<mem0::OutputData> rows) const {
    if (!_switch->stray_payload || rows.empty()) return rows;
    // In the middle of the page, so the rows on both sides of it must survive.
    rows.insert(rows.begin() + 1, mem0::OutputData{.id = "stray", .score = 0.9, .payload = *_switch->stray_payload});
    return rows;
  }

  std::shared_ptr<ContractStoreSwitch> _switch;
};

constexpr const char* SWITCHABLE_STORE = "contract_switchable";

// Registers the store provider SWITCHABLE_STORE while alive.
class ContractSwitchableStoreProvider {
 public:
  static constexpr const char* PATH = "tests.vesk_memory.ContractSwitchableStore";

  explicit ContractSwitchableStoreProvider(std::shared_ptr<ContractStoreSwitch> fault_switch) {
    mem0::register_class(PATH, mem0::VectorStoreClass([fault_switch](const host::Value&) {
                           return std::static_pointer_cast<mem0::VectorStoreBase>(
                               std::make_shared<ContractSwitchableStore>(fault_switch, test_support::ENGINE_ROAD_DIMS));
                         }));
    mem0::VectorStoreFactory::provider_to_class().set(SWITCHABLE_STORE, PATH);
  }
  ~ContractSwitchableStoreProvider() {
    mem0::VectorStoreFactory::provider_to_class().erase(SWITCHABLE_STORE);
    mem0::unregister_class(PATH);
  }
  ContractSwitchableStoreProvider(const ContractSwitchableStoreProvider&) = delete;
  ContractSwitchableStoreProvider& operator=(const ContractSwitchableStoreProvider&) = delete;
};

// ---- Roads, paths and the ways they fail ------------------------------------------------------

enum class ContractPath { plain, knowledge_graph, reranking };

enum class ContractFault { store_down, wrong_shape };

const char* fault_name(ContractFault fault) {
  return fault == ContractFault::store_down ? "StoreDown" : "WrongShape";
}

bool is_engine(OwnerRoadKind road) {
  return road == OwnerRoadKind::engine_memory_store || road == OwnerRoadKind::engine_elasticsearch;
}

// One road with everything it talks to, its store switchable on the "memory" store road.
struct ContractRoad {
  explicit ContractRoad(OwnerRoadKind kind) : kind(kind), road(kind) {}

  // A configuration of the engine road (`kind`'s store) on `path`.
  MemoryManager::Options engine_options(ContractPath path) {
    const std::string store = kind == OwnerRoadKind::engine_memory_store ? SWITCHABLE_STORE : "elasticsearch";
    vesk_memory::builder::MemoryManagerConfigBuilder builder;
    host::Value::Map section{{"collection_name", test_support::ENGINE_ROAD_COLLECTION},
                             {"embedding_model_dims", test_support::ENGINE_ROAD_DIMS}};
    if (store == "elasticsearch") section.insert_or_assign("host", road.servers.elasticsearch.base_url());
    builder.memory_store.register_(store, section);
    auto embedder = std::make_shared<vesk_inference::HashingEMInvoker>(
        vesk_inference::HashingEMInvoker::Options{.dimensions = test_support::ENGINE_ROAD_DIMS});
    builder.embedding.register_(embedder, {.embedding_dims = test_support::ENGINE_ROAD_DIMS});
    auto lm = std::make_shared<vesk_inference::OpenAILMInvoker>(vesk_inference::OpenAILMInvoker::Options{
        .model_name = "gpt-test", .api_key = "sk-test", .base_url = road.servers.openai.base_url()});
    builder.llm.register_(lm);
    if (path == ContractPath::knowledge_graph)
      builder.knowledge_graph.enable(lm, {.uri = neo4j.base_url(), .user = "neo4j", .password = "secret"});
    if (path == ContractPath::reranking) builder.reranker.similarity_based(embedder);
    return {.config = builder.build()};
  }

  // The manager of the road on `path`. A service road's client is the HTTP client for its
  // server, handed to a manager whose configuration holds only the path's section.
  std::unique_ptr<MemoryManager> manager(ContractPath path) {
    if (is_engine(kind)) return std::make_unique<MemoryManager>(engine_options(path));
    if (path == ContractPath::plain) return std::make_unique<MemoryManager>(road.options());
    clients::Mem0ClientOptions client_options{.api_key = "platform-key", .timeout_sec = 10};
    if (kind == OwnerRoadKind::http_self_hosted)
      client_options = {.api_key = "server-key", .timeout_sec = 10, .host = road.servers.memory.host()};
    auto client = std::make_shared<clients::Mem0Client>(client_options);
    MemoryManager::Collaborators collaborators;
    collaborators.client_factory = [client](auto&&...) -> std::shared_ptr<clients::BaseMemoryClient> { return client; };
    host::Value config;
    if (path == ContractPath::knowledge_graph) {
      host::Value graph_store = host::Value::map(
          {{"provider", "neo4j"},
           {"config", host::Value::map({{"uri", neo4j.base_url()}, {"user", "neo4j"}, {"password", "secret"}})}});
      host::Value text_to_graph = host::Value::map(
          {{"model_id", "gpt-test"},
           {"credentials",
            host::Value::map({{"api_key", "sk-test"}, {"base_url", road.servers.openai.base_url()}})}});
      config = host::Value::map({{"knowledge_graph", host::Value::map({{"graph_data_store", graph_store},
                                                                       {"text_to_graph", text_to_graph}})}});
    } else {
      auto embedder = std::make_shared<vesk_inference::HashingEMInvoker>(
          vesk_inference::HashingEMInvoker::Options{.dimensions = test_support::ENGINE_ROAD_DIMS});
      host::Value reranker = host::Value::map({{"provider", "vesk_retrieval_similarity"},
                                               {"config", host::Value::map({{"em_invoker", embedder}})}});
      config = host::Value::map({{"reranker", reranker}});
    }
    return std::make_unique<MemoryManager>(MemoryManager::Options{.config = config}, collaborators);
  }

  // From now on every memory request of the road fails as `fault` says.
  void fail(ContractFault fault) {
    const HttpReply service_reply = fault == ContractFault::store_down
                                        ? HttpReply::json({{"detail", "upstream unavailable"}}, 503)
                                        : HttpReply::json({{"results", nullptr}});
    switch (kind) {
      case OwnerRoadKind::engine_memory_store:
        store_switch->fault =
            fault == ContractFault::store_down ? ContractStoreFault::store_down : ContractStoreFault::value_error;
        break;
      case OwnerRoadKind::engine_elasticsearch:
        road.servers.elasticsearch.inject_fault(
            {.api = "*",
             .reply = fault == ContractFault::store_down
                          ? ElasticsearchServer::error_reply(503, "cluster_block_exception", "no master")
                          : HttpReply::json({{"hits", nullptr}, {"_id", nullptr}, {"result", nullptr}}),
             .times = 1'000'000});
        break;
      case OwnerRoadKind::http_self_hosted:
        road.servers.memory.intercept(
            [service_reply](const test_support::HttpRequest&) { return std::optional<HttpReply>(service_reply); });
        break;
      case OwnerRoadKind::http_hosted_platform:
        // The key's project is still named: the memory calls are what is tried here (every
        // route the road's platform serves, the read and update of one memory too).
        road.answer_first([service_reply](const test_support::HttpRequest& request) -> std::optional<HttpReply> {
          if (request.path.starts_with("/api/")) return std::nullopt;
          return service_reply;
        });
        break;
    }
  }

  OwnerRoadKind kind;
  std::shared_ptr<ContractStoreSwitch> store_switch = std::make_shared<ContractStoreSwitch>();
  ContractSwitchableStoreProvider store_provider{store_switch};
  test_support::OwnerRoad road;
  test_support::Neo4jServer neo4j;
};

// ---- The six operations ----------------------------------------------------------------------

// What an operation ended with: how many rows (update: 0 or 1), or the class of the error that
// reached the host.
struct ContractOutcome {
  std::size_t rows = 0;
  std::optional<std::string> raised;
};

struct ContractOperation {
  const char* name;
  // The client operation whose line reports the failure: a delete by query fails in the
  // search that looks for its targets.
  const char* reported_by;
  const char* label;
  std::function<host::Task<std::size_t>(MemoryManager&)> run;
};

std::vector<vesk_inference::Message> contract_said(const char* text) { return {vesk_inference::Message::user(text)}; }

const ContractOperation CONTRACT_OPERATIONS[] = {
    {"add", "add", "memory.add",
     [](MemoryManager& m) -> host::Task<std::size_t> {
       co_return (co_await m.add({.user_id = "alice",
                                  .agent_id = CONTRACT_AGENT,
                                  .messages = contract_said("Alice drinks green tea"),
                                  .infer = false}))
           .size();
     }},
    {"search", "search", "memory.search",
     [](MemoryManager& m) -> host::Task<std::size_t> {
       co_return (co_await m.search({.query = "tea", .user_id = "alice", .agent_id = CONTRACT_AGENT, .threshold = 0.0}))
           .size();
     }},
    {"list_memories", "list_memories", "memory.list",
     [](MemoryManager& m) -> host::Task<std::size_t> {
       co_return (co_await m.list_memories({.user_id = "alice", .agent_id = CONTRACT_AGENT})).size();
     }},
    {"delete", "delete", "memory.delete",
     [](MemoryManager& m) -> host::Task<std::size_t> {
       co_return (co_await m.delete_({.user_id = "alice", .agent_id = CONTRACT_AGENT})).size();
     }},
    {"delete_by_user_query", "search", "memory.search",
     [](MemoryManager& m) -> host::Task<std::size_t> {
       co_return (co_await m.delete_by_user_query(
                      {.query = "tea", .user_id = "alice", .agent_id = CONTRACT_AGENT, .threshold = 0.0}))
           .size();
     }},
    {"update", "update", "memory.update",
     [](MemoryManager& m) -> host::Task<std::size_t> {
       const std::optional<Chunk> row = co_await m.update({.memory_id = "m-unknown",
                                                           .new_content = "Alice drinks oolong",
                                                           .user_id = "alice",
                                                           .agent_id = CONTRACT_AGENT});
       co_return row ? 1u : 0u;
     }},
};

// The reranking search's own road: the query reranked, important memories listed beside it.
const ContractOperation CONTRACT_RERANKED_SEARCH_WITH_IMPORTANT = {
    "search", "search", "memory.search", [](MemoryManager& m) -> host::Task<std::size_t> {
      co_return (co_await m.search({.query = "tea",
                                    .user_id = "alice",
                                    .agent_id = CONTRACT_AGENT,
                                    .threshold = 0.0,
                                    .include_important = true,
                                    .rerank = true}))
          .size();
    }};

host::Task<ContractOutcome> run_contract_operation(const ContractOperation& operation, MemoryManager& manager) {
  ContractOutcome outcome;
  std::exception_ptr reached_host;
  try {
    outcome.rows = co_await operation.run(manager);
  } catch (...) {
    reached_host = std::current_exception();
  }
  if (reached_host) {
    const host::BaseException* error = host::as_base_exception(reached_host);
    outcome.raised = error ? error->class_name() : "a foreign exception";
  }
  co_return outcome;
}

// ---- What each road answers -----------------------------------------------------------------

// The class of the error each road's store or service raises for a fault, in `operation`.
std::string contract_error_type(OwnerRoadKind road, ContractFault fault, const ContractOperation& operation) {
  const std::string name = operation.name;
  switch (road) {
    case OwnerRoadKind::engine_memory_store: return fault == ContractFault::store_down ? "OSError" : "ValueError";
    case OwnerRoadKind::engine_elasticsearch:
      if (fault == ContractFault::store_down) return "ApiError";
      // The bulk write of an add and the point in time a delete's walk opens are refused as
      // values; the other answers are read for their kinds.
      return name == "add" || name == "delete" ? "ValueError" : "TypeError";
    case OwnerRoadKind::http_self_hosted:
    case OwnerRoadKind::http_hosted_platform:
      return fault == ContractFault::store_down ? "HTTPStatusError" : "TypeError";
  }
  return "";
}

// What the host should get, and the line that says why.
struct ContractExpectation {
  std::optional<std::string> raised;  // nothing: the empty result (update: nothing)
  LogLevel level = LogLevel::warning;
  std::string line;
  bool line_is_prefix = false;  // the add's per-lane line ends with the error's own words
};

ContractExpectation contract_expectation(OwnerRoadKind road, ContractPath path, ContractFault fault,
                                         const ContractOperation& operation) {
  const std::string error_type = contract_error_type(road, fault, operation);
  const std::string name = operation.name;
  if (!is_engine(road) && fault == ContractFault::store_down) {
    // A 503 says the service did not process the request (RFC 9110 section 15.6.4): an add
    // refused so applied nothing, and fails as every other operation does.
    if (path == ContractPath::knowledge_graph && name == "search") {
      // The hybrid retrieval counts a failed memory side as no rows, and says so.
      return {.line = "Memory retrieval failed for user_id=alice agent_id=concierge: The memory provider is "
                      "unavailable. Please try again later."};
    }
    // The orchestrator reads what a delete removes before it deletes: the listing fails first.
    const std::string label =
        path == ContractPath::knowledge_graph && name == "delete" ? "memory.list" : operation.label;
    // The service's failure is the provider error: the plain path answers it with the empty
    // result; the orchestrator and the reranking search hand it on.
    ContractExpectation expected{.level = LogLevel::error,
                                 .line = "memory_provider_operation_failed operation=" + label +
                                         " error_code=VESK-MEM-MEM0-UNAVAILABLE error_type=" + error_type};
    if (path != ContractPath::plain) expected.raised = "Mem0UnavailableError";
    return expected;
  }
  if (road == OwnerRoadKind::engine_elasticsearch && fault == ContractFault::wrong_shape && name == "add") {
    // A success the client cannot read, with no sign that another server gave it (a node before
    // 7.14 sends no product header), may be the node's: the write may stand, and the reads that
    // could tell fail as well.
    return {.raised = "MemoryWriteUnconfirmedError",
            .line = "memory_write_unconfirmed operation=memory.add cause=answer_lost ",
            .line_is_prefix = true};
  }
  if (is_engine(road) && name == "add") {
    // Each lane of the add is tried; one that fails is skipped, the others still run.
    // Elasticsearch's 503 (no master) says the write was not executed: a refusal like any other.
    return {.line = "[add] Mem0 SDK add failed for scope=USER (" + error_type + "): ", .line_is_prefix = true};
  }
  return {.line = std::string("[") + operation.reported_by + "] Failed with error_type=" + error_type};
}

bool contract_logged(const test_support::LogCapture& logs, const ContractExpectation& expected) {
  for (const std::string& text : logs.texts(expected.level)) {
    if (expected.line_is_prefix ? text.starts_with(expected.line) : text == expected.line) return true;
  }
  return false;
}

// Each manager lives on one event loop for its whole life: every case runs as one task.
host::Task<void> run_failing_operations(ContractRoad& road, MemoryManager& manager, ContractPath path,
                                        ContractFault fault, const std::vector<const ContractOperation*>& operations) {
  // The engine starts (its index made) before anything fails: a start-up failure is another
  // matter (the engine is tried again on the next call).
  (void)co_await manager.list_memories({.user_id = "alice", .agent_id = CONTRACT_AGENT});
  road.fail(fault);
  for (const ContractOperation* operation : operations) {
    SCOPED_TRACE(operation->name);
    const ContractExpectation expected = contract_expectation(road.kind, path, fault, *operation);
    test_support::LogCapture logs;
    const ContractOutcome outcome = co_await run_contract_operation(*operation, manager);
    EXPECT_EQ(outcome.raised, expected.raised);
    EXPECT_EQ(outcome.rows, 0u);
    EXPECT_TRUE(contract_logged(logs, expected))
        << "no line " << expected.line << " among:\n" << ::testing::PrintToString(logs.texts());
  }
  co_await manager.aclose();
}

std::vector<const ContractOperation*> every_contract_operation() {
  std::vector<const ContractOperation*> all;
  for (const ContractOperation& operation : CONTRACT_OPERATIONS) all.push_back(&operation);
  return all;
}

// ---- The manager's own path: every road, both faults, all six operations -----------------------

struct ContractCase {
  test_support::OwnerRoadCase road;
  ContractFault fault;
};

std::vector<ContractCase> contract_cases() {
  std::vector<ContractCase> cases;
  for (const test_support::OwnerRoadCase& road : test_support::OWNER_ROADS) {
    for (ContractFault fault : {ContractFault::store_down, ContractFault::wrong_shape}) cases.push_back({road, fault});
  }
  return cases;
}

class ContractPlainPath : public ::testing::TestWithParam<ContractCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

TEST_P(ContractPlainPath, EachOperationEndsWithItsEmptyResultAndTheLineThatSaysWhy) {
  ContractRoad road(GetParam().road.kind);
  std::unique_ptr<MemoryManager> manager = road.manager(ContractPath::plain);
  test_support::run_task(
      run_failing_operations(road, *manager, ContractPath::plain, GetParam().fault, every_contract_operation()));
}

INSTANTIATE_TEST_SUITE_P(MemoryManager, ContractPlainPath, ::testing::ValuesIn(contract_cases()),
                         [](const auto& info) {
                           return std::string(info.param.road.name) + fault_name(info.param.fault);
                         });

// ---- The knowledge graph's orchestrator and the reranking search, on the engine's roads --------

struct ContractPathCase {
  std::string name;
  OwnerRoadKind road;
  ContractPath path;
};

std::vector<ContractPathCase> contract_path_cases() {
  std::vector<ContractPathCase> cases;
  for (const test_support::OwnerRoadCase& road : test_support::OWNER_ROADS) {
    cases.push_back({std::string("KnowledgeGraph") + road.name, road.kind, ContractPath::knowledge_graph});
    cases.push_back({std::string("Reranking") + road.name, road.kind, ContractPath::reranking});
  }
  return cases;
}

class ContractRoutedPaths : public ::testing::TestWithParam<ContractPathCase> {
 protected:
  void SetUp() override {
    if (GetParam().path == ContractPath::knowledge_graph) {
      if (!test_support::graph_component_linked()) GTEST_SKIP() << test_support::NO_GRAPH_COMPONENT;
    }
  }

  test_support::LoopbackManagerEnv env;
};

TEST_P(ContractRoutedPaths, AFailingStoreGivesTheSameEmptyResultsAsOnThePlainPath) {
  for (ContractFault fault : {ContractFault::store_down, ContractFault::wrong_shape}) {
    SCOPED_TRACE(fault_name(fault));
    ContractRoad road(GetParam().road);
    road.road.servers.openai.set_chat_responder(test_support::graph_extraction_reply);
    std::unique_ptr<MemoryManager> manager = road.manager(GetParam().path);
    // The reranking search serves searches only; the other operations take the plain path.
    std::vector<const ContractOperation*> operations = every_contract_operation();
    if (GetParam().path == ContractPath::reranking)
      operations = {&CONTRACT_OPERATIONS[1], &CONTRACT_RERANKED_SEARCH_WITH_IMPORTANT};
    test_support::run_task(run_failing_operations(road, *manager, GetParam().path, fault, operations));
  }
}

INSTANTIATE_TEST_SUITE_P(
    MemoryManager, ContractRoutedPaths,
    ::testing::ValuesIn(contract_path_cases()), [](const auto& info) { return info.param.name; });

// ---- An engine that cannot start -----------------------------------------------------------------

// Elasticsearch refuses every request from the first on, so the engine never starts: its
// listing, delete and update answer with their empty result and the warning naming the start's
// provider error; add, search and delete by query raise that error, which the manager's plain
// path answers with the empty result and the orchestrator hands on (its hybrid search counts
// the failed memory side as no rows).
host::Task<void> run_without_an_engine(ContractRoad& road, MemoryManager& manager, ContractPath path) {
  road.fail(ContractFault::store_down);
  for (const ContractOperation& operation : CONTRACT_OPERATIONS) {
    SCOPED_TRACE(operation.name);
    const std::string name = operation.name;
    const bool falls_back = name == "list_memories" || name == "delete" || name == "update";
    test_support::LogCapture logs;
    const ContractOutcome outcome = co_await run_contract_operation(operation, manager);
    EXPECT_EQ(outcome.rows, 0u);
    EXPECT_TRUE(logs.contains("memory_provider_operation_failed operation=memory.initialize "
                              "error_code=VESK-MEM-MEM0-UNAVAILABLE error_type=ApiError"))
        << ::testing::PrintToString(logs.texts());
    if (falls_back) {
      EXPECT_EQ(outcome.raised, std::nullopt);
      EXPECT_TRUE(logs.contains("[" + std::string(operation.reported_by) +
                                "] Failed with error_type=Mem0UnavailableError"))
          << ::testing::PrintToString(logs.texts());
    } else {
      // The hybrid search counts a failed memory side as no rows.
      const bool handed_on = path == ContractPath::knowledge_graph && name != "search";
      EXPECT_EQ(outcome.raised, handed_on ? std::optional<std::string>("Mem0UnavailableError") : std::nullopt);
    }
  }
  co_await manager.aclose();
}

class ContractEngineThatCannotStart : public ContractRoutedPaths {};

TEST_P(ContractEngineThatCannotStart, ItsListingDeleteAndUpdateAnswerEmptyTheOthersRaiseTheStartsError) {
  ContractRoad road(GetParam().road);
  road.road.servers.openai.set_chat_responder(test_support::graph_extraction_reply);
  std::unique_ptr<MemoryManager> manager = road.manager(GetParam().path);
  test_support::run_task(run_without_an_engine(road, *manager, GetParam().path));
}

INSTANTIATE_TEST_SUITE_P(
    MemoryManager, ContractEngineThatCannotStart,
    ::testing::Values(ContractPathCase{"Plain", OwnerRoadKind::engine_elasticsearch, ContractPath::plain},
                      ContractPathCase{"KnowledgeGraph", OwnerRoadKind::engine_elasticsearch,
                                       ContractPath::knowledge_graph}),
    [](const auto& info) { return info.param.name; });

// ---- A page with entries that are no rows ------------------------------------------------------

// A stored hit of the Elasticsearch stand-in, as a search answers it.
Json contract_hit(ElasticsearchServer& elasticsearch, const std::string& id) {
  return {{"_id", id},
          {"_score", 0.9},
          {"_source", elasticsearch.stored(test_support::ENGINE_ROAD_COLLECTION, id)->source},
          {"sort", Json::array({1, id})}};
}

// From now on the road's listings and searches answer its two stored rows with entries that
// are no rows between them; the drop lines those entries should give.
std::vector<std::string> answer_pages_with_stray_entries(ContractRoad& road) {
  switch (road.kind) {
    case OwnerRoadKind::engine_memory_store:
      road.store_switch->stray_payload = Json(5);
      return {"memory_row_dropped source=vector store listing position=1 cause=payload is int, not a mapping"};
    case OwnerRoadKind::engine_elasticsearch: {
      ElasticsearchServer& elasticsearch = road.road.servers.elasticsearch;
      const std::vector<std::string> ids = elasticsearch.document_ids(test_support::ENGINE_ROAD_COLLECTION);
      Json hits = Json::array({contract_hit(elasticsearch, ids.at(0)), {{"_id", 5}, {"_source", Json::object()}},
                               {{"_id", "m-null"}, {"_source", {{"metadata", nullptr}}}},
                               contract_hit(elasticsearch, ids.at(1))});
      elasticsearch.inject_fault({.api = "search",
                                  .reply = HttpReply::json({{"hits", {{"hits", std::move(hits)}}}}),
                                  .times = 1'000'000});
      return {"memory_row_dropped source=Elasticsearch search hit position=1 cause='_id' is int",
              "memory_row_dropped source=Elasticsearch search hit position=2 "
              "cause=metadata is NoneType, not a mapping"};
    }
    case OwnerRoadKind::http_self_hosted:
    case OwnerRoadKind::http_hosted_platform: {
      const bool self_hosted = road.kind == OwnerRoadKind::http_self_hosted;
      std::vector<Json> stored = self_hosted ? road.road.servers.memory.memories() : road.road.platform.rows();
      Json without_id = stored.at(0);
      without_id.erase("id");
      std::vector<Json> page = {stored.at(0), Json(7), Json(nullptr), without_id, stored.at(1)};
      if (self_hosted) {
        Json results = Json::array();
        for (Json& row : page) {
          if (row.is_object()) row["score"] = 0.9;
          results.push_back(row);
        }
        road.road.servers.memory.intercept(
            [results](const test_support::HttpRequest& request) -> std::optional<HttpReply> {
              const bool listing = request.method == "GET" && request.path.ends_with("/memories");
              const bool search = request.method == "POST" && request.path.ends_with("/search");
              if (!listing && !search) return std::nullopt;
              return HttpReply::json({{"results", results}});
            });
      } else {
        road.road.platform.store_rows(std::move(page));
      }
      return {"memory_row_dropped source=Mem0 retrieve answer position=1 cause=int, not a mapping",
              "memory_row_dropped source=Mem0 retrieve answer position=2 cause=NoneType, not a mapping",
              "memory_row_dropped source=Mem0 retrieve answer position=3 cause=no 'id'"};
    }
  }
  return {};
}

host::Task<void> read_pages_with_stray_entries(ContractRoad& road, MemoryManager& manager) {
  for (const char* text : {"Alice drinks green tea", "Alice takes tea at noon"}) {
    EXPECT_EQ((co_await manager.add({.user_id = "alice",
                                     .agent_id = CONTRACT_AGENT,
                                     .messages = contract_said(text),
                                     .infer = false}))
                  .size(),
              1u);
  }
  const std::vector<std::string> drops = answer_pages_with_stray_entries(road);
  const std::vector<std::string> both = {"Alice drinks green tea", "Alice takes tea at noon"};
  {
    SCOPED_TRACE("list_memories");
    test_support::LogCapture logs;
    const std::vector<Chunk> rows = co_await manager.list_memories({.user_id = "alice", .agent_id = CONTRACT_AGENT});
    EXPECT_EQ(test_support::sorted_contents(rows), both);
    for (const std::string& drop : drops)
      EXPECT_TRUE(logs.contains(drop)) << drop << " among " << ::testing::PrintToString(logs.texts());
  }
  {
    SCOPED_TRACE("search");
    test_support::LogCapture logs;
    const std::vector<Chunk> rows =
        co_await manager.search({.query = "tea", .user_id = "alice", .agent_id = CONTRACT_AGENT, .threshold = 0.0});
    EXPECT_EQ(test_support::sorted_contents(rows), both);
    EXPECT_FALSE(logs.texts(LogLevel::warning).empty()) << "the dropped entries went unlogged";
  }
  co_await manager.aclose();
}

class ContractStrayEntries : public ::testing::TestWithParam<test_support::OwnerRoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

TEST_P(ContractStrayEntries, APageKeepsItsRowsAroundEntriesThatAreNoRows) {
  ContractRoad road(GetParam().kind);
  std::unique_ptr<MemoryManager> manager = road.manager(ContractPath::plain);
  test_support::run_task(read_pages_with_stray_entries(road, *manager));
}

INSTANTIATE_TEST_SUITE_P(MemoryManager, ContractStrayEntries, ::testing::ValuesIn(test_support::OWNER_ROADS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The knowledge graph's own store failing ----------------------------------------------------

// The graph is the orchestrator's addition to the memories: with its store down, the memories
// are still written, found and deleted, each graph step that failed logged.
host::Task<void> use_memories_with_the_graph_down(ContractRoad& road, MemoryManager& manager) {
  (void)co_await manager.list_memories({.user_id = "alice", .agent_id = CONTRACT_AGENT});
  std::vector<std::string> kinds = test_support::Neo4jServer::client_kinds();
  for (const char* kind : {"upsert_node", "upsert_relationship", "traverse_nodes", "traverse_relationships"})
    kinds.push_back(kind);
  for (const std::string& kind : kinds) {
    road.neo4j.inject_fault(
        {.kind = kind, .code = "Neo.DatabaseError.General.UnknownError", .message = "store offline", .times = 1000});
  }
  const auto logged = [](const test_support::LogCapture& logs, std::string_view start) {
    for (const std::string& text : logs.texts(LogLevel::warning))
      if (text.starts_with(start)) return true;
    return false;
  };
  {
    SCOPED_TRACE("add");
    test_support::LogCapture logs;
    const std::vector<Chunk> added = co_await manager.add({.user_id = "alice",
                                                           .agent_id = CONTRACT_AGENT,
                                                           .messages = contract_said("Ana works at Acme"),
                                                           .infer = false});
    EXPECT_EQ(added.size(), 1u);
    EXPECT_TRUE(logged(logs, "knowledge_ingestion_failed source_id=")) << ::testing::PrintToString(logs.texts());
  }
  {
    SCOPED_TRACE("search");
    test_support::LogCapture logs;
    const std::vector<Chunk> found =
        co_await manager.search({.query = "Acme", .user_id = "alice", .agent_id = CONTRACT_AGENT, .threshold = 0.0});
    EXPECT_EQ(test_support::sorted_contents(found), std::vector<std::string>{"Ana works at Acme"});
    EXPECT_TRUE(logged(logs, "Knowledge retrieval failed for user_id=alice agent_id=concierge: "))
        << ::testing::PrintToString(logs.texts());
  }
  {
    SCOPED_TRACE("delete");
    test_support::LogCapture logs;
    const std::vector<Chunk> deleted = co_await manager.delete_({.user_id = "alice", .agent_id = CONTRACT_AGENT});
    EXPECT_EQ(deleted.size(), 1u);
    EXPECT_TRUE(logged(logs, "Knowledge delete failed for memory_id=") ||
                logged(logs, "knowledge_memory_delete_cleanup_failed error_type="))
        << ::testing::PrintToString(logs.texts());
    EXPECT_TRUE((co_await manager.list_memories({.user_id = "alice", .agent_id = CONTRACT_AGENT})).empty());
  }
  co_await manager.aclose();
}

class ContractGraphStoreDown : public ContractRoutedPaths {};

TEST_P(ContractGraphStoreDown, TheMemoriesAreWrittenFoundAndDeletedAndEachGraphStepLogged) {
  ContractRoad road(GetParam().road);
  road.road.servers.openai.set_chat_responder(test_support::graph_extraction_reply);
  std::unique_ptr<MemoryManager> manager = road.manager(ContractPath::knowledge_graph);
  test_support::run_task(use_memories_with_the_graph_down(road, *manager));
}

INSTANTIATE_TEST_SUITE_P(
    MemoryManager, ContractGraphStoreDown,
    ::testing::Values(ContractPathCase{"EngineMemoryStore", OwnerRoadKind::engine_memory_store,
                                       ContractPath::knowledge_graph},
                      ContractPathCase{"HttpSelfHosted", OwnerRoadKind::http_self_hosted,
                                       ContractPath::knowledge_graph}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace memory_manager_error_contract_test
}  // namespace vesk_memory
