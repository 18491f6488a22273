// What an add through MemoryManager answers on the in-process engine over Elasticsearch when its
// write fails, with inference on and off, for an owner with no memories, one, and more than a
// thousand. Two tables:
//   - refusals that applied nothing: each answers as the provider failure (an empty answer and
//     the lane's warning naming the error class), never MemoryWriteUnconfirmedError, and the
//     store holds exactly what it held. A complete answer whose status says the request was not
//     processed is one (Elasticsearch's own: 429 es_rejected_execution_exception, "the request
//     was rejected because the thread pool queue is full", Elasticsearch reference, "Thread pool
//     settings" and "Rejected requests"; 503 for unavailable shards or no elected master, which
//     execute nothing; 4xx for a request refused as such: 400 malformed, 401/403 refused by
//     security or an index block, 404 a missing index, 409 a version conflict, 413 a body past
//     http.max_content_length, "Networking settings"; 422 from a gateway in front of it); so are
//     a gateway's 502 that a read then shows applied nothing, and a port nothing listens on;
//   - writes applied with their answer lost (cut, a 2xx whose body is not JSON or holds no item
//     per document, 500/502/504, no answer in time), or possibly applied after the add looked:
//     each names every stored row, or raises MemoryWriteUnconfirmedError naming exactly the ids
//     the add chose;
//   - a node restarted under the add, every later connection refused: the refusals never hide
//     the bulk sent before them.
// Beside them, a write whose operation passed its limit before it was sent is neither read back
// nor named as possibly applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/hash.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_roads.hpp"
#include "support/env.hpp"
#include "support/fault_proxy.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/proxied_road.hpp"
#include "support/run_task.hpp"
#include "support/time_scale.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_es_add_refused_or_lost_test {
namespace {

using host::Json;
using test_support::ElasticsearchFault;
using test_support::ElasticsearchServer;
using test_support::Fault;
using test_support::HttpReply;
using test_support::run_task;
using test_support::WriteOutcome;
using vesk_inference::Message;
using Rows = std::map<std::string, std::string>;  // id to text, every owner's

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
constexpr const char* INDEX = test_support::ENGINE_ROAD_COLLECTION;
const std::vector<std::string> NEW_TEXTS = {"Alice keeps bees", "Alice bakes bread"};
const char* const FACTS = R"({"facts": ["Alice keeps bees", "Alice bakes bread"]})";
const char* const PLAN = R"({"memory": [{"text": "Alice keeps bees", "event": "ADD"},
                                        {"text": "Alice bakes bread", "event": "ADD"}]})";

// ---- The owners and the road --------------------------------------------------------------------

struct Owner {
  const char* name;
  int memories;
};

// Past the store's result window of a page (1,000 a listing page here): a lookup and a
// read-back among many rows.
constexpr Owner OWNERS[] = {{"NoMemories", 0}, {"OneMemory", 1}, {"ManyMemories", 1'200}};

struct Inference {
  const char* name;
  bool infer;
};

constexpr Inference INFERENCES[] = {{"Inferred", true}, {"Raw", false}};

// The road through a proxy, the owner seeded and the manager's engine started through it.
class Road {
 public:
  explicit Road(const Owner& owner, int operation_limit_sec = 10)
      : limits{{"OPERATION_TIMEOUT_SEC", std::to_string(operation_limit_sec)}} {
    if (owner.memories > 0) {
      road.direct([](MemoryManager& seeding) {
        return run_task(seeding.add({.user_id = USER,
                                     .agent_id = AGENT,
                                     .messages = std::vector<Message>{Message::user("Alice seeded note 0")},
                                     .infer = false}));
      });
      // The rest written straight into the store, as copies of the first with their own text.
      const std::string first = es().document_ids(INDEX).at(0);
      const Json source = es().stored(INDEX, first)->source;
      for (int i = 1; i < owner.memories; ++i) {
        const std::string text = "Alice seeded note " + std::to_string(i);
        Json copy = source;
        copy["metadata"]["data"] = text;
        copy["metadata"]["hash"] = host::md5_hex(text);
        if (copy.contains("folded") && copy["folded"].is_object() && copy["folded"].contains("data"))
          copy["folded"]["data"] = text;  // ASCII: folded as lower case
        es().put_document(INDEX, "seeded-" + std::to_string(i), copy);
      }
    }
  }

  ElasticsearchServer& es() { return road.road.servers.elasticsearch; }

  // Every document of the index, id to text.
  Rows rows() {
    Rows out;
    for (const std::string& id : es().document_ids(INDEX))
      out[id] = es().stored(INDEX, id)->source["metadata"].value("data", "");
    return out;
  }

  // The add on one loop with the engine the manager starts on it, through the proxy, before
  // `fail` sets its fault: the index is known and the client made.
  // `plan`: the model's answer to the update prompt, asked only when the owner has memories.
  WriteOutcome add(bool infer, const std::function<void()>& fail, const char* plan = PLAN) {
    if (infer) {
      road.road.servers.openai.push_reply(FACTS);
      road.road.servers.openai.push_reply(plan);
    }
    std::vector<Message> messages;
    for (const std::string& text : NEW_TEXTS) messages.push_back(Message::user(text));
    MemoryManager& manager = *road.manager;
    auto adding = [&]() -> host::Task<std::set<std::string>> {
      (void)co_await manager.list_memories({.user_id = USER, .agent_id = AGENT});
      fail();
      std::set<std::string> ids;
      for (const vesk_core::Chunk& row :
           co_await manager.add({.user_id = USER, .agent_id = AGENT, .messages = messages, .infer = infer}))
        ids.insert(row.id);
      co_return ids;
    };
    return run_task(test_support::outcome_of(adding()));
  }

  test_support::LoopbackManagerEnv env;
  test_support::ScopedEnv limits;
  test_support::ProxiedRoad road{test_support::OwnerRoadKind::engine_elasticsearch};
};

// An Elasticsearch error answer whose reason no log line may repeat.
constexpr const char* SERVER_WORDS = "words-of-the-server";

HttpReply es_error(int status, const char* type) { return ElasticsearchServer::error_reply(status, type, SERVER_WORDS); }

// ---- Refusals that applied nothing --------------------------------------------------------------

struct Refusal {
  const char* name;
  const char* error_type;  // the class the lane's warning names
  // The stand-in's answer to the bulk write in place of applying it, or the proxy's.
  std::optional<HttpReply> store_reply;
  std::optional<int> gateway_status;
  bool port_closed = false;
};

std::vector<Refusal> refusals() {
  return {
      {"Rejected429", "ApiError", es_error(429, "es_rejected_execution_exception")},
      {"Unavailable503", "ApiError", es_error(503, "unavailable_shards_exception")},
      {"GatewayFailed502", "ApiError", std::nullopt, 502},
      {"PortClosed", "ConnectionError", std::nullopt, std::nullopt, true},
      {"Malformed400", "BadRequestError", es_error(400, "illegal_argument_exception")},
      {"Unauthenticated401", "AuthenticationException", es_error(401, "security_exception")},
      {"WriteBlocked403", "AuthorizationException", es_error(403, "cluster_block_exception")},
      {"IndexMissing404", "NotFoundError", es_error(404, "index_not_found_exception")},
      {"Conflict409", "ConflictError", es_error(409, "version_conflict_engine_exception")},
      {"TooLarge413", "ApiError", HttpReply::text("", 413)},
      {"Unprocessable422", "ApiError", std::nullopt, 422},
  };
}

using RefusalParam = std::tuple<Refusal, Inference, Owner>;

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }
void PrintTo(const Inference& c, std::ostream* out) { *out << c.name; }
void PrintTo(const Owner& c, std::ostream* out) { *out << c.name; }

class ElasticsearchAddRefused : public ::testing::TestWithParam<RefusalParam> {};

TEST_P(ElasticsearchAddRefused, AnswersTheFailureAndLeavesTheStoreAsItWas) {
  const Refusal& refusal = std::get<0>(GetParam());
  const Inference& inference = std::get<1>(GetParam());
  const Owner& owner = std::get<2>(GetParam());
  Road road(owner);
  const Rows before = road.rows();
  ASSERT_EQ(before.size(), static_cast<std::size_t>(owner.memories));
  std::size_t reads_before = 0;
  test_support::LogCapture logs;
  const WriteOutcome outcome = road.add(inference.infer, [&] {
    reads_before = road.es().requests("mget").size();
    if (refusal.store_reply) road.es().inject_fault({.api = "bulk", .reply = *refusal.store_reply, .times = 1000});
    if (refusal.gateway_status)
      road.road.proxy.add_rule({.method = "POST",
                                .path = "_bulk",
                                .fault = Fault::refuse,
                                .status = *refusal.gateway_status,
                                .times = test_support::FaultRule::ALWAYS});
    if (refusal.port_closed) road.road.proxy.go_down();
  });
  road.es().clear_faults();
  road.road.proxy.clear_rules();
  if (refusal.port_closed) road.road.proxy.come_up();

  SCOPED_TRACE(::testing::PrintToString(outcome));
  EXPECT_EQ(outcome.kind, WriteOutcome::Kind::answered);
  EXPECT_TRUE(outcome.named.empty());
  EXPECT_EQ(road.rows(), before);
  const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
  const std::string lane_failed = std::string("[add] Mem0 SDK add failed for scope=USER (") + refusal.error_type + ")";
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [&](const std::string& line) { return line.starts_with(lane_failed); }),
            1)
      << ::testing::PrintToString(warnings);
  for (const std::string& line : warnings) {
    EXPECT_EQ(line.find("memory_write_unconfirmed"), std::string::npos) << line;
    EXPECT_EQ(line.find(SERVER_WORDS), std::string::npos) << line;
  }
  // Only a gateway's failure leaves the write in question until a read shows it was not applied.
  const std::size_t reads = road.es().requests("mget").size() - reads_before;
  if (refusal.gateway_status == 502) EXPECT_GE(reads, 1u);
}

std::vector<RefusalParam> refusal_params() {
  std::vector<RefusalParam> out;
  for (const Refusal& refusal : refusals())
    for (const Inference& inference : INFERENCES)
      for (const Owner& owner : OWNERS) out.emplace_back(refusal, inference, owner);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Refusals, ElasticsearchAddRefused, ::testing::ValuesIn(refusal_params()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name +
                                  std::get<2>(info.param).name;
                         });

// ---- Writes applied, their answer lost ---------------------------------------------------------

// An answer that starts and is cut.
HttpReply cut() {
  return HttpReply::raw("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 400\r\n\r\n{\"took\"");
}

struct Lost {
  const char* name;
  std::optional<HttpReply> after_applying;  // the stand-in's answer in place of its own
  // The answer to every read after the write (the read-back).
  std::optional<HttpReply> reads;
  // The write held unanswered by the stand-in until the add has ended, and the client's
  // connection cut by a gateway meanwhile: applied only after the add looked.
  bool lands_later = false;
  // Whether the add must raise MemoryWriteUnconfirmedError: no read can tell.
  bool unconfirmed = false;
  int operation_limit_sec = 10;
};

std::vector<Lost> lost_cases() {
  return {
      {"AnswerCut", cut()},
      {"SuccessNotJson", HttpReply::text("<html>indexed</html>", 200, "text/html")},
      {"ServerError500", es_error(500, "exception")},
      {"BadGateway502", HttpReply::text("<html>502 Bad Gateway</html>", 502, "text/html")},
      {"GatewayTimeout504", HttpReply::text("<html>504 Gateway Timeout</html>", 504, "text/html")},
      // No answer within the operation's limit (its write in flight when it is cut short).
      {"NoAnswerInTime", HttpReply::hang(), std::nullopt, false, true, 2},
      {"AnswerCutThenEveryReadRefused", cut(), es_error(503, "unavailable_shards_exception"), false, true},
      // Every document of the read-back answered with an error in its place (its shard not
      // available: Elasticsearch reference, "Multi get API", "docs" of the response).
      {"AnswerCutThenShardsUnavailableToReads", cut(),
       HttpReply::json({{"docs",
                         Json::array({{{"_index", INDEX},
                                       {"_id", "asked"},
                                       {"error",
                                        {{"type", "no_shard_available_action_exception"},
                                         {"reason", SERVER_WORDS}}}}})}}),
       false, true},
      // A success whose body holds no item per document: the read-back tells what stands.
      {"SuccessWithoutItems", HttpReply::json({{"took", 1}, {"errors", false}})},
      // A node that sends no product header (before 7.14, or behind a proxy that drops it; these
      // answers carry none) answers the applied write in JSON the client cannot read, and no read
      // can tell: the write may stand.
      {"GarbledThenEveryReadRefused",
       HttpReply::text(R"({"took":1,"errors":false,"items":[{"index":)", 200, "application/json"),
       es_error(503, "unavailable_shards_exception"), false, true},
      {"SuccessWithoutItemsThenEveryReadRefused", HttpReply::json({{"took", 1}, {"errors", false}}),
       es_error(503, "unavailable_shards_exception"), false, true},
      // The answer cut by a gateway while the node still works on the write, which it applies
      // only after the add read it back.
      {"AnswerCutAppliedAfterTheReadBack", std::nullopt, std::nullopt, true, true},
  };
}

using LostParam = std::tuple<Lost, Inference, Owner>;

void PrintTo(const Lost& c, std::ostream* out) { *out << c.name; }

class ElasticsearchAddAnswerLost : public ::testing::TestWithParam<LostParam> {};

TEST_P(ElasticsearchAddAnswerLost, NamesEveryStoredRowOrRaisesNamingTheIdsInDoubt) {
  const Lost& lost = std::get<0>(GetParam());
  const Inference& inference = std::get<1>(GetParam());
  const Owner& owner = std::get<2>(GetParam());
  Road road(owner, lost.operation_limit_sec);
  const Rows before = road.rows();
  std::shared_ptr<test_support::RequestHold> held;
  test_support::LogCapture logs;
  const WriteOutcome outcome = road.add(inference.infer, [&] {
    if (lost.after_applying) {
      ElasticsearchServer* server = &road.es();
      const std::optional<HttpReply> reads = lost.reads;
      // The reads are refused only once the write has been applied.
      HttpReply reply = HttpReply::deferred([server, reads, answer = *lost.after_applying](HttpReply& filled) {
        if (reads) server->inject_fault({.api = "mget", .reply = *reads, .times = 1000});
        filled = answer;
        return true;
      });
      road.es().inject_fault({.api = "bulk", .reply = std::move(reply), .after_applying = true});
    }
    if (lost.lands_later) {
      held = road.es().hold("bulk");
      road.road.proxy.add_rule({.method = "POST", .path = "_bulk", .fault = Fault::cut_while_applying});
    }
  });
  if (held) {
    // The gateway forwards the write as it cuts the client, so the add may end before the node
    // holds it: waited for, not looked at.
    ASSERT_TRUE(held->wait_held());
    held->release();
  }
  road.es().clear_faults();
  // The held write lands once released; it is answered when the stand-in logs its answer.
  const auto answered = [&] {
    const std::vector<test_support::ElasticsearchRequest> sent = road.es().requests("bulk");
    return !sent.empty() && sent.back().status != 0;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       held && !answered() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::yield();
  const Rows after = road.rows();

  SCOPED_TRACE(::testing::PrintToString(outcome));
  std::set<std::string> added;  // the ids the write stored
  for (const auto& [id, text] : after) {
    if (before.contains(id)) {
      EXPECT_EQ(text, before.at(id));
    } else {
      added.insert(id);
    }
  }
  std::multiset<std::string> texts;
  for (const auto& [id, text] : after) texts.insert(text);
  for (const std::string& text : NEW_TEXTS) EXPECT_EQ(texts.count(text), 1u) << "stored once: " << text;
  EXPECT_EQ(added.size(), NEW_TEXTS.size());

  ASSERT_EQ(outcome.kind, lost.unconfirmed ? WriteOutcome::Kind::unconfirmed : WriteOutcome::Kind::answered)
      << outcome.error;
  if (outcome.kind == WriteOutcome::Kind::answered) {
    EXPECT_EQ(outcome.named, added);
  } else {
    // Exactly the ids the add chose: those it stored, and no other.
    std::set<std::string> named = outcome.unconfirmed;
    named.insert(outcome.applied.begin(), outcome.applied.end());
    EXPECT_EQ(named, added);
    for (const std::string& id : outcome.applied) EXPECT_TRUE(added.contains(id)) << id;
  }
  for (const vesk_core::LogLevel level : {vesk_core::LogLevel::warning, vesk_core::LogLevel::error})
    for (const std::string& line : logs.texts(level)) EXPECT_EQ(line.find(SERVER_WORDS), std::string::npos) << line;
}

std::vector<LostParam> lost_params() {
  std::vector<LostParam> out;
  for (const Lost& lost : lost_cases())
    for (const Inference& inference : INFERENCES)
      for (const Owner& owner : OWNERS) out.emplace_back(lost, inference, owner);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Lost, ElasticsearchAddAnswerLost, ::testing::ValuesIn(lost_params()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name +
                                  std::get<2>(info.param).name;
                         });

// ---- A write that may stand, then every connection refused ------------------------------------

// A node restarted under the add: it answers none of the add's requests from the chosen one on
// (that one forwarded and applied, its answer lost with the connection) and nothing listens
// afterwards, so each later request meets "Connection refused". A refusal of a later request
// says nothing of what was sent before it.
struct Restart {
  const char* name;
  int last_forwarded;  // the add's requests to the store forwarded before the node goes down
  bool unconfirmed;    // whether no read can tell what stands
};

constexpr Restart RESTARTS[] = {
    // The bulk applied, its answer lost, every read-back refused: MemoryWriteUnconfirmedError
    // naming exactly the ids the add stored, never an empty answer.
    {"AfterTheBulk", 1, true},
    // The bulk answered; what follows it (the index refresh, the embedder record) is lost or
    // refused: the memories stand and are answered.
    {"AfterTheRequestFollowingTheBulk", 2, false},
};

void PrintTo(const Restart& c, std::ostream* out) { *out << c.name; }

class ElasticsearchAddThenRestarted : public ::testing::TestWithParam<Restart> {};

TEST_P(ElasticsearchAddThenRestarted, ALaterRefusalNeverHidesWhatStands) {
  const Restart& restart = GetParam();
  Road road(OWNERS[0]);
  const Rows before = road.rows();
  const WriteOutcome outcome = road.add(/*infer=*/false, [&] {
    // The add's first request to the store is its bulk; the proxy stays down past every
    // read-back.
    road.road.proxy.restart_every_requests(restart.last_forwarded, std::chrono::minutes(10), /*abrupt=*/true);
  });
  road.road.proxy.stop_restarts();
  ASSERT_TRUE(road.road.proxy.wait_restarts(1));
  ASSERT_EQ(road.es().requests("bulk").size(), 1u);
  const Rows after = road.rows();

  SCOPED_TRACE(::testing::PrintToString(outcome));
  std::set<std::string> added;
  for (const auto& [id, text] : after)
    if (!before.contains(id)) added.insert(id);
  EXPECT_EQ(added.size(), NEW_TEXTS.size());
  ASSERT_EQ(outcome.kind, restart.unconfirmed ? WriteOutcome::Kind::unconfirmed : WriteOutcome::Kind::answered)
      << outcome.error;
  std::set<std::string> named = outcome.named;
  named.insert(outcome.unconfirmed.begin(), outcome.unconfirmed.end());
  named.insert(outcome.applied.begin(), outcome.applied.end());
  EXPECT_EQ(named, added);
}

INSTANTIATE_TEST_SUITE_P(Restarts, ElasticsearchAddThenRestarted, ::testing::ValuesIn(RESTARTS),
                         [](const auto& info) { return std::string(info.param.name); });

// Every request an add sends to the store, in order, the last one forwarded before the node goes
// down for good: its lookups, its new memories' bulk and the index refresh after it, the fresh
// read of a stored memory and its update or delete, the read-backs. Whatever the position, the
// add names every memory it changed: an answer names exactly the rows changed, and
// MemoryWriteUnconfirmedError names each of them among those known applied or in doubt, never
// an id it did not choose. A later request's refusal never hides an earlier one that stands: a
// node may go on with what it was sent after the connection ends (Elasticsearch reference,
// "Cancel a task": a task may continue to run for some time even once cancelled).
struct RestartedAdd {
  const char* name;
  bool infer;
  Owner owner;
  const char* plan;
};

const RestartedAdd RESTARTED_ADDS[] = {
    {"Raw", false, OWNERS[0], PLAN},
    {"InferredNew", true, OWNERS[0], PLAN},
    {"InferredUpdateAndAdd", true, OWNERS[1],
     R"({"memory": [{"id": "0", "text": "Alice keeps bees now", "event": "UPDATE"},
                    {"text": "Alice bakes bread", "event": "ADD"}]})"},
    {"InferredDeleteAndAdd", true, OWNERS[1],
     R"({"memory": [{"id": "0", "text": "Alice seeded note 0", "event": "DELETE"},
                    {"text": "Alice bakes bread", "event": "ADD"}]})"},
};

// Past the most requests any of these adds sends to the store, read-backs included.
constexpr int MOST_STORE_REQUESTS = 9;

// How the node goes down: as a gateway in front of it drops every connection at once (the node
// may still be working on the last request), or as a stopped server that ends its connections
// once it has answered what it read.
struct GoingDown {
  const char* name;
  bool abrupt;
};

constexpr GoingDown GOING_DOWN[] = {{"Dropped", true}, {"Stopped", false}};

using RestartedAddParam = std::tuple<RestartedAdd, int, GoingDown>;

void PrintTo(const RestartedAdd& c, std::ostream* out) { *out << c.name; }
void PrintTo(const GoingDown& c, std::ostream* out) { *out << c.name; }

class ElasticsearchAddRestartedAtEachRequest : public ::testing::TestWithParam<RestartedAddParam> {};

TEST_P(ElasticsearchAddRestartedAtEachRequest, NamesEveryMemoryItChanged) {
  const RestartedAdd& add = std::get<0>(GetParam());
  const int last_forwarded = std::get<1>(GetParam());
  Road road(add.owner);
  const Rows before = road.rows();
  const WriteOutcome outcome = road.add(
      add.infer,
      [&] {
        road.road.proxy.restart_every_requests(last_forwarded, std::chrono::minutes(10), std::get<2>(GetParam()).abrupt);
      },
      add.plan);
  road.road.proxy.stop_restarts();
  const Rows after = road.rows();

  SCOPED_TRACE(::testing::PrintToString(outcome));
  std::set<std::string> changed;
  for (const auto& [id, text] : after)
    if (!before.contains(id) || before.at(id) != text) changed.insert(id);
  for (const auto& [id, text] : before)
    if (!after.contains(id)) changed.insert(id);
  switch (outcome.kind) {
    case WriteOutcome::Kind::answered:
      EXPECT_EQ(outcome.named, changed);
      break;
    case WriteOutcome::Kind::unconfirmed: {
      std::set<std::string> named = outcome.unconfirmed;
      named.insert(outcome.applied.begin(), outcome.applied.end());
      for (const std::string& id : changed) EXPECT_TRUE(named.contains(id)) << "not named: " << id;
      for (const std::string& id : outcome.applied) EXPECT_TRUE(changed.contains(id)) << "not changed: " << id;
      // Only the add's own choices: its new memories, and the stored one its plan changes.
      for (const std::string& id : named)
        EXPECT_TRUE(!before.contains(id) || id == before.begin()->first) << "not the add's: " << id;
      break;
    }
    case WriteOutcome::Kind::raised:
      EXPECT_TRUE(changed.empty()) << ::testing::PrintToString(changed);
      break;
    case WriteOutcome::Kind::unended:
      ADD_FAILURE() << "the add did not end";
      break;
  }
}

std::vector<RestartedAddParam> restarted_add_params() {
  std::vector<RestartedAddParam> out;
  for (const RestartedAdd& add : RESTARTED_ADDS)
    for (int last_forwarded = 1; last_forwarded <= MOST_STORE_REQUESTS; ++last_forwarded)
      for (const GoingDown& going_down : GOING_DOWN) out.emplace_back(add, last_forwarded, going_down);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Restarts, ElasticsearchAddRestartedAtEachRequest, ::testing::ValuesIn(restarted_add_params()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<2>(info.param).name +
                                  "AfterRequest" + std::to_string(std::get<1>(info.param));
                         });

// ---- A write stopped before it was sent --------------------------------------------------------

// An add of 600 memories goes in two bulk requests; the second refused (429: it indexed nothing),
// or answered a success without items by something in the node's place, after the first
// indexed its 500 documents. The add answers the 500 that stand, read back; with
// the reads refused too, it raises MemoryWriteUnconfirmedError naming every memory it may have
// stored. Never an empty answer for memories that are stored.
TEST(ElasticsearchAddInSeveralBulks, ALaterRequestRefusedAnswersOrNamesTheMemoriesTheFirstStored) {
  // The second bulk refused (429), or answered a success that holds no item by something in the
  // node's place: either way only it applied nothing.
  struct Case {
    const char* name;
    HttpReply second_bulk;
    bool reads_refused;
  };
  const HttpReply refused = es_error(429, "es_rejected_execution_exception");
  const HttpReply foreign_success = HttpReply::json({{"took", 1}});
  const Case cases[] = {{"refused, reads answered", refused, false},
                        {"refused, reads refused", refused, true},
                        {"foreign success, reads answered", foreign_success, false},
                        {"foreign success, reads refused", foreign_success, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply& second_bulk = c.second_bulk;
    const bool reads_refused = c.reads_refused;
    test_support::LoopbackManagerEnv env;
    test_support::EngineRoadServers servers;
    MemoryManager manager(test_support::engine_road_options(servers, "elasticsearch"));
    std::vector<Message> messages;
    for (int i = 0; i < 600; ++i) messages.push_back(Message::user("Alice note number " + std::to_string(i)));
    const WriteOutcome outcome = run_task(test_support::outcome_of([&]() -> host::Task<std::set<std::string>> {
      (void)co_await manager.list_memories({.user_id = USER, .agent_id = AGENT});  // the index made
      servers.elasticsearch.inject_fault({.api = "bulk", .reply = second_bulk, .skip = 1, .times = 1000});
      if (reads_refused)
        servers.elasticsearch.inject_fault(
            {.api = "mget", .reply = es_error(503, "unavailable_shards_exception"), .times = 1000});
      std::set<std::string> ids;
      for (const vesk_core::Chunk& row :
           co_await manager.add({.user_id = USER, .agent_id = AGENT, .messages = messages, .infer = false}))
        ids.insert(row.id);
      co_return ids;
    }()));
    run_task(manager.aclose());
    const std::vector<std::string> stored = servers.elasticsearch.document_ids(INDEX);
    SCOPED_TRACE(::testing::PrintToString(outcome));
    EXPECT_EQ(stored.size(), 500u);
    if (!reads_refused) {
      ASSERT_EQ(outcome.kind, WriteOutcome::Kind::answered);
      EXPECT_EQ(outcome.named, std::set<std::string>(stored.begin(), stored.end()));
      continue;
    }
    ASSERT_EQ(outcome.kind, WriteOutcome::Kind::unconfirmed);
    for (const std::string& id : stored)
      EXPECT_TRUE(outcome.unconfirmed.contains(id) || outcome.applied.contains(id)) << id << " stored, not named";
  }
}

// The add's write job reads the index's mapping before its bulk write (its metadata holds a key
// no reading mapped yet); that read is held past the operation's limit, so the job is asked to
// stop before the write is sent. The add ends at its limit as one that wrote nothing (no rows,
// no MemoryWriteUnconfirmedError), reads nothing back, and sends its write neither then nor once
// the read is answered.
TEST(ElasticsearchWriteStoppedBeforeSending, IsNeitherReadBackNorNamed) {
  test_support::LoopbackManagerEnv env;
  test_support::ScopedEnv limit{{"OPERATION_TIMEOUT_SEC", std::to_string(test_support::scaled_seconds(1))},
                                {"TIMEOUT_SEC", std::to_string(test_support::scaled_seconds(10))}};
  test_support::EngineRoadServers servers;
  MemoryManager manager(test_support::engine_road_options(servers, "elasticsearch"));
  std::size_t bulks = 0;
  std::size_t reads = 0;
  std::shared_ptr<test_support::RequestHold> mapping;
  test_support::LogCapture logs;
  const WriteOutcome outcome = run_task(test_support::outcome_of([&]() -> host::Task<std::set<std::string>> {
    // The engine starts on this loop, and the index holds one memory.
    const std::vector<vesk_core::Chunk> first = co_await manager.add(
        {.user_id = USER, .agent_id = AGENT, .messages = std::vector<Message>{Message::user("Alice reads novels")}, .infer = false});
    EXPECT_EQ(first.size(), 1u);
    bulks = servers.elasticsearch.requests("bulk").size();
    reads = servers.elasticsearch.requests("mget").size() + servers.elasticsearch.requests("get").size();
    mapping = servers.elasticsearch.hold("indices.get_mapping");
    std::set<std::string> ids;
    for (const vesk_core::Chunk& row : co_await manager.add({.user_id = USER,
                                                             .agent_id = AGENT,
                                                             .messages = std::vector<Message>{Message::user("Alice keeps bees")},
                                                             .metadata = Json{{"hive", "north field"}},
                                                             .infer = false}))
      ids.insert(row.id);
    co_return ids;
  }()));
  ASSERT_TRUE(mapping->is_held());
  mapping->release();
  // Nothing follows the read once it is answered.
  const auto answered = [&] {
    const std::vector<test_support::ElasticsearchRequest> sent = servers.elasticsearch.requests("indices.get_mapping");
    return !sent.empty() && sent.back().status != 0;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !answered() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::yield();
  ASSERT_TRUE(answered());
  run_task(manager.aclose());

  // The manager answers an operation past its limit that wrote nothing with no rows.
  SCOPED_TRACE(::testing::PrintToString(outcome));
  EXPECT_EQ(outcome.kind, WriteOutcome::Kind::answered);
  EXPECT_TRUE(outcome.named.empty());
  EXPECT_EQ(servers.elasticsearch.requests("bulk").size(), bulks);
  EXPECT_EQ(servers.elasticsearch.requests("mget").size() + servers.elasticsearch.requests("get").size(), reads);
  EXPECT_EQ(servers.elasticsearch.document_ids(INDEX).size(), 1u);
  for (const std::string& line : logs.texts(vesk_core::LogLevel::warning))
    EXPECT_EQ(line.find("memory_write_unconfirmed"), std::string::npos) << line;
}

}  // namespace
}  // namespace memory_manager_es_add_refused_or_lost_test
}  // namespace vesk_memory
