// What a host sees, through MemoryManager alone, when the store or service behind it answers
// badly. On every road (the HTTP client against the stand-in self-hosted memory server and the
// stand-in hosted platform, the in-process engine against the stand-in Elasticsearch) every
// fault ends each of the six operations the same way: the empty result (nothing for update),
// the failure logged, the stored memory left as it was. Never an abort, an error reaching the
// host, a row made of the answer's debris, or a memory reported changed or gone while it stays.
// One exception: an Elasticsearch add answered with a server error, no answer at all, or a
// success it cannot read that nothing shows came from another server, may have been applied,
// and when no read can tell it raises MemoryWriteUnconfirmedError saying so.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/memory_server.hpp"
#include "support/openai_server.hpp"
#include "support/platform_host.hpp"
#include "support/platform_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_outside_answers_test {
namespace {

using host::Json;
using test_support::ElasticsearchServer;
using test_support::HttpReply;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using vesk_inference::Message;

constexpr const char* AGENT = "concierge";
constexpr const char* INDEX = "outside";
constexpr const char* SEEDED = "Alice drinks green tea";
constexpr int DIMS = 16;

struct Servers {
  test_support::MemoryServer memory{{.api_key = "server-key"}};
  test_support::PlatformServer platform{{.api_key = "platform-key"}};
  ElasticsearchServer elasticsearch;
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
};

enum class RoadKind { http_self_hosted, http_hosted_platform, engine_elasticsearch };

// REQUIRES for the hosted platform: a ScopedPlatformHost aims the client at servers.platform.
MemoryManager::Options manager_options(Servers& servers, RoadKind road) {
  if (road == RoadKind::http_self_hosted) {
    return {.api_key = "server-key", .host = servers.memory.host()};
  }
  if (road == RoadKind::http_hosted_platform) return {.api_key = "platform-key"};
  builder::MemoryManagerConfigBuilder builder;
  builder.memory_store.register_("elasticsearch", host::Value::Map{{"host", servers.elasticsearch.base_url()},
                                                                   {"collection_name", INDEX},
                                                                   {"embedding_model_dims", DIMS}});
  builder.embedding.register_(std::make_shared<vesk_inference::HashingEMInvoker>(
                                  vesk_inference::HashingEMInvoker::Options{.dimensions = DIMS}),
                              {.embedding_dims = DIMS});
  // Adds run with inference off: the model is configured but never asked.
  builder.llm.register_(std::make_shared<vesk_inference::OpenAILMInvoker>(vesk_inference::OpenAILMInvoker::Options{
      .model_name = "gpt-test", .api_key = "sk-test", .base_url = servers.openai.base_url()}));
  return {.config = builder.build()};
}

// From now on every memory request of the road gets `reply` instead of the store's answer (the
// platform still names the key's project: the memory calls are what is tried here).
void answer_everything_with(Servers& servers, RoadKind road, const HttpReply& reply) {
  switch (road) {
    case RoadKind::http_self_hosted:
      servers.memory.intercept([reply](const test_support::HttpRequest&) { return std::optional<HttpReply>(reply); });
      break;
    case RoadKind::http_hosted_platform:
      servers.platform.intercept([reply](const test_support::HttpRequest& request) -> std::optional<HttpReply> {
        if (request.path.starts_with("/api/")) return std::nullopt;
        return reply;
      });
      break;
    case RoadKind::engine_elasticsearch:
      servers.elasticsearch.inject_fault({.api = "*", .reply = reply, .times = 1'000'000});
      break;
  }
}

void answer_normally(Servers& servers, RoadKind road) {
  if (road == RoadKind::http_self_hosted) servers.memory.intercept({});
  if (road == RoadKind::http_hosted_platform) servers.platform.intercept({});
  if (road == RoadKind::engine_elasticsearch) servers.elasticsearch.clear_faults();
}

// The text stored for the seeded memory, read from the store itself; nothing when it is gone.
// REQUIRES: a road that keeps memories (not the hosted platform's stand-in, which keeps none).
std::optional<std::string> stored_text(Servers& servers, RoadKind road, const std::string& id) {
  if (road == RoadKind::http_self_hosted) {
    for (const Json& row : servers.memory.memories()) {
      if (row.value("id", "") == id) return row.value("memory", "");
    }
    return std::nullopt;
  }
  const auto document = servers.elasticsearch.stored(INDEX, id);
  if (!document) return std::nullopt;
  return document->source["metadata"].value("data", "");
}

std::vector<Message> said(const char* text) { return {Message::user(text)}; }

// One of the six operations, its result as the number of rows it gave (update: 0 or 1).
struct Operation {
  const char* name;
  std::function<host::Task<std::size_t>(MemoryManager&, std::string seeded_id)> run;
};

const Operation OPERATIONS[] = {
    {"add",
     [](MemoryManager& m, std::string) -> host::Task<std::size_t> {
       co_return (co_await m.add({.user_id = "alice", .agent_id = AGENT, .messages = said("Alice avoids coffee"),
                                  .infer = false}))
           .size();
     }},
    {"search",
     [](MemoryManager& m, std::string) -> host::Task<std::size_t> {
       co_return (co_await m.search({.query = "tea", .user_id = "alice", .agent_id = AGENT, .threshold = 0.0})).size();
     }},
    {"list_memories",
     [](MemoryManager& m, std::string) -> host::Task<std::size_t> {
       co_return (co_await m.list_memories({.user_id = "alice", .agent_id = AGENT})).size();
     }},
    {"delete",
     [](MemoryManager& m, std::string) -> host::Task<std::size_t> {
       co_return (co_await m.delete_({.user_id = "alice", .agent_id = AGENT})).size();
     }},
    {"delete_by_user_query",
     [](MemoryManager& m, std::string) -> host::Task<std::size_t> {
       co_return (co_await m.delete_by_user_query({.query = "tea", .user_id = "alice", .agent_id = AGENT,
                                                   .threshold = 0.0}))
           .size();
     }},
    {"update",
     [](MemoryManager& m, std::string id) -> host::Task<std::size_t> {
       const auto row = co_await m.update(
           {.memory_id = std::move(id), .new_content = "Alice drinks oolong", .user_id = "alice", .agent_id = AGENT});
       co_return row ? 1u : 0u;
     }},
};

// One fault as each road's server would send it: a memory service (self-hosted or hosted),
// or Elasticsearch.
struct Fault {
  const char* name;
  HttpReply service;
  HttpReply elasticsearch;
  // Elasticsearch may have applied a write so answered (a server error, no answer, a cut one, a
  // success it cannot read that nothing shows came from another server: these carry no product
  // header, as a node before 7.14 sends none), and no read can tell: an add raises
  // MemoryWriteUnconfirmedError rather than answering nothing.
  bool write_may_stand = false;
};

HttpReply json_text(std::string body) { return HttpReply::text(std::move(body), 200, "application/json"); }

const std::vector<Fault>& faults() {
  static const std::vector<Fault> all = {
      {"error status 500", HttpReply::json({{"detail", "boom"}}, 500),
       ElasticsearchServer::error_reply(500, "internal_server_error", "boom"), true},
      {"refused request 400", HttpReply::json({{"detail", "bad date"}}, 400),
       ElasticsearchServer::error_reply(400, "parse_exception", "failed to parse date field [null]")},
      // A cut answer to Elasticsearch, whose client cannot read what was applied.
      {"truncated JSON", json_text(R"({"results": [{"id": "m1", "mem)"), json_text(R"({"hits": {"hits": [{"_id": "m)"),
       true},
      {"empty body", json_text(""), json_text(""), true},
      {"closed connection", HttpReply::close(), HttpReply::close(), true},
      {"a list of numbers", HttpReply::json(Json::array({1, 2})), HttpReply::json(Json::array({1, 2})), true},
      {"null where the rows belong", HttpReply::json({{"results", nullptr}}),
       HttpReply::json({{"hits", nullptr}, {"_id", nullptr}, {"result", nullptr}}), true},
      {"rows of the wrong kind", HttpReply::json({{"results", Json::array({1, "x"})}}),
       HttpReply::json({{"hits", {{"hits", Json::array({{{"_id", 5}}, {{"_id", nullptr}}})}}}}), true},
  };
  return all;
}

struct RoadCase {
  const char* name;
  RoadKind road;
};

class OutsideAnswers : public ::testing::TestWithParam<RoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

// The ids of the rows a write gave, or none when it gave not exactly one.
std::optional<std::string> only_id(const std::vector<Chunk>& rows) {
  if (rows.size() != 1) return std::nullopt;
  return rows[0].id;
}

// Each manager lives on one event loop for its whole life: every case runs as one task.
host::Task<void> run_every_operation(MemoryManager& manager, Servers& servers, RoadKind road, const Fault& fault) {
  // The hosted platform's stand-in keeps nothing: its update looks for a memory that is not there.
  const bool keeps_memories = road != RoadKind::http_hosted_platform;
  std::string id = "m-unknown";
  if (keeps_memories) {
    const std::optional<std::string> seeded = only_id(
        co_await manager.add({.user_id = "alice", .agent_id = AGENT, .messages = said(SEEDED), .infer = false}));
    EXPECT_TRUE(seeded) << "the memory to keep was not stored";
    if (!seeded) co_return;
    id = *seeded;
  }

  answer_everything_with(servers, road, road == RoadKind::engine_elasticsearch ? fault.elasticsearch : fault.service);
  for (const Operation& operation : OPERATIONS) {
    SCOPED_TRACE(operation.name);
    test_support::LogCapture logs;
    std::size_t rows = 99;
    std::exception_ptr reached_host;
    try {
      rows = co_await operation.run(manager, id);
    } catch (const MemoryWriteUnconfirmedError&) {
      const bool may_stand = road == RoadKind::engine_elasticsearch && fault.write_may_stand &&
                             std::string_view(operation.name) == "add";
      if (!may_stand) reached_host = std::current_exception();
      rows = 0;
    } catch (...) {
      reached_host = std::current_exception();
    }
    const host::BaseException* e = host::as_base_exception(reached_host);
    if (dynamic_cast<const MemoryWriteUnconfirmedError*>(e) != nullptr && std::string(operation.name) == "add" &&
        road != RoadKind::engine_elasticsearch) {
      // A service that fails the add and the listing after it may have stored the memory: the
      // host is told so instead of an empty answer.
      rows = 0;
    } else if (e != nullptr) {
      ADD_FAILURE() << "reached the host: " << e->class_name() << ": " << e->message();
    } else if (reached_host) {
      ADD_FAILURE() << "a foreign exception reached the host";
    }
    EXPECT_EQ(rows, 0u);
    const bool said_so = !logs.texts(LogLevel::warning).empty() || !logs.texts(LogLevel::error).empty();
    EXPECT_TRUE(said_so) << "the failure went unlogged";
  }

  answer_normally(servers, road);
  if (keeps_memories) EXPECT_EQ(stored_text(servers, road, id), SEEDED);
  co_await manager.aclose();
}

TEST_P(OutsideAnswers, EveryFaultEndsEachOperationWithTheEmptyResultAndLeavesTheMemory) {
  const RoadKind road = GetParam().road;
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.name);
    Servers servers;
    test_support::ScopedPlatformHost aimed(servers.platform.base_url());
    MemoryManager manager(manager_options(servers, road));
    run_task(run_every_operation(manager, servers, road, fault));
  }
}

// A write is done when the store says so: an answer without its stated result leaves the
// memory as it was, and the manager reports nothing changed or gone.
host::Task<void> write_with_unread_answers(MemoryManager& manager, Servers& servers, Json answer) {
  const std::optional<std::string> id = only_id(
      co_await manager.add({.user_id = "alice", .agent_id = AGENT, .messages = said(SEEDED), .infer = false}));
  EXPECT_TRUE(id) << "the memory to keep was not stored";
  if (!id) co_return;

  servers.elasticsearch.inject_fault({.api = "update", .reply = HttpReply::json(answer), .times = 100});
  servers.elasticsearch.inject_fault({.api = "delete", .reply = HttpReply::json(answer), .times = 100});
  EXPECT_FALSE(co_await manager.update(
      {.memory_id = *id, .new_content = "Alice drinks oolong", .user_id = "alice", .agent_id = AGENT}));
  EXPECT_TRUE(
      (co_await manager.delete_({.memory_ids = std::vector<std::string>{*id}, .user_id = "alice", .agent_id = AGENT}))
          .empty());
  EXPECT_EQ(stored_text(servers, RoadKind::engine_elasticsearch, *id), SEEDED);
  EXPECT_EQ((co_await manager.list_memories({.user_id = "alice", .agent_id = AGENT})).size(), 1u);
  co_await manager.aclose();
}

TEST(OutsideWriteAnswers, AnUnreadWriteAnswerIsNeitherAnUpdateNorADelete) {
  test_support::LoopbackManagerEnv env;
  const Json answers[] = {Json::object(), Json(nullptr), Json{{"result", 5}}, Json{{"result", "not_found"}}};
  for (const Json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    Servers servers;
    MemoryManager manager(manager_options(servers, RoadKind::engine_elasticsearch));
    run_task(write_with_unread_answers(manager, servers, answer));
  }
}

// Hits for any listing or search: owned by alice, `count` of them, the same sort values on
// every page.
HttpReply page_of(int count) {
  Json hits = Json::array();
  for (int i = 0; i < count; ++i) {
    hits.push_back({{"_id", "fake-" + std::to_string(i)},
                    {"_score", 0.5},
                    {"_source",
                     {{"metadata",
                       {{"data", "tea " + std::to_string(i)}, {"user_id", "alice"}, {"agent_id", AGENT}, {"role", "user"},
                        {"source", "alice"}, {"target", AGENT}}}}},
                    {"sort", {1, i}}});
  }
  return HttpReply::json({{"pit_id", "p"}, {"hits", {{"hits", std::move(hits)}}}});
}

host::Task<void> read_endless_and_oversized_pages(MemoryManager& manager, Servers& servers) {
  const std::optional<std::string> id = only_id(
      co_await manager.add({.user_id = "alice", .agent_id = AGENT, .messages = said(SEEDED), .infer = false}));
  EXPECT_TRUE(id) << "the memory to keep was not stored";
  if (!id) co_return;

  test_support::LogCapture logs;
  servers.elasticsearch.clear_requests();  // the delete's own requests are counted
  servers.elasticsearch.inject_fault({.api = "search", .reply = page_of(1000), .times = 1'000'000});
  EXPECT_TRUE((co_await manager.delete_({.user_id = "alice", .agent_id = AGENT})).empty());
  EXPECT_TRUE(logs.contains("mem0_sdk_elasticsearch_list_walk_stalled index=outside"));
  EXPECT_TRUE(servers.elasticsearch.stored(INDEX, *id).has_value());
  // Two pages were read, not a walk without end.
  EXPECT_EQ(servers.elasticsearch.requests("search").size(), 2u);

  servers.elasticsearch.clear_faults();
  servers.elasticsearch.inject_fault({.api = "search", .reply = page_of(20'000), .times = 1'000'000});
  const std::vector<Chunk> found =
      co_await manager.search({.query = "tea", .user_id = "alice", .agent_id = AGENT, .threshold = 0.0, .top_k = 10});
  EXPECT_LE(found.size(), 10u);
  EXPECT_TRUE(logs.contains("mem0_sdk_elasticsearch_answer_cut asked=10 answered=20000"));
  co_await manager.aclose();
}

// A server that ignores search_after answers every page of a walk with the same full page, and
// one that ignores the size answers far more than asked: the walk ends, the read is cut.
TEST(OutsidePages, APageThatNeverAdvancesEndsTheWalkAndALongAnswerIsCut) {
  test_support::LoopbackManagerEnv env;
  Servers servers;
  MemoryManager manager(manager_options(servers, RoadKind::engine_elasticsearch));
  run_task(read_endless_and_oversized_pages(manager, servers));
}

// The engine's model is a service too: an add whose fact extraction meets a failing or
// malformed model answer gives the empty result, logged, and stores nothing.
host::Task<void> add_with_model_answer(MemoryManager& manager, Servers& servers) {
  test_support::LogCapture logs;
  const std::vector<Chunk> rows =
      co_await manager.add({.user_id = "alice", .agent_id = AGENT, .messages = said("Alice likes tea"), .infer = true});
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(!logs.texts(LogLevel::warning).empty() || !logs.texts(LogLevel::error).empty())
      << "the failure went unlogged";
  EXPECT_TRUE(servers.elasticsearch.requests("bulk").empty()) << "something was stored";
  co_await manager.aclose();
}

TEST(OutsideModelAnswers, AFailingOrMalformedModelAnswerEndsTheAddWithTheEmptyResult) {
  test_support::LoopbackManagerEnv env;
  const std::pair<const char*, HttpReply> replies[] = {
      {"error status 500", test_support::OpenAIServer::error_reply(500, "boom", "server_error")},
      {"truncated JSON", json_text(R"({"choices": [{"message": {"content": "x)")},
      {"no choices", HttpReply::json({{"id", "x"}})},
      {"choices null", HttpReply::json({{"choices", nullptr}})},
      {"content a number", HttpReply::json({{"choices", Json::array({{{"message", {{"content", 5}}}}})}})},
      {"facts of the wrong kind", HttpReply::json(test_support::OpenAIServer::completion_body(
                                      "gpt-test", R"({"facts": [1, {"a": 2}]})"))},
      {"closed connection", HttpReply::close()},
  };
  for (const auto& [name, reply] : replies) {
    SCOPED_TRACE(name);
    Servers servers;
    servers.openai.push_reply(reply);
    MemoryManager manager(manager_options(servers, RoadKind::engine_elasticsearch));
    run_task(add_with_model_answer(manager, servers));
  }
}

// A text only the outside knows: a server's answer, a driver's words, the caller's own data. No
// credential word in it, so that masking cannot be what hides it.
constexpr const char* HIDDEN = "PLUM-4417-HIDDEN";

// One failure whose outside text holds HIDDEN, met on one road by one operation.
struct HiddenTextCase {
  const char* name;
  RoadKind road;
  std::function<void(Servers&)> fault;  // what the servers answer from now on
  std::function<host::Task<std::size_t>(MemoryManager&)> run;
  // Fragments of the cause that some default-level line, or the public error's message, holds.
  std::vector<std::string> cause;
  bool refused = false;  // the operation raises MemoryInputError
};

std::function<void(Servers&)> every_answer(RoadKind road, HttpReply reply) {
  return [road, reply](Servers& servers) { answer_everything_with(servers, road, reply); };
}

host::Task<std::size_t> search_tea(MemoryManager& m) {
  co_return (co_await m.search({.query = "tea", .user_id = "alice", .agent_id = AGENT, .threshold = 0.0})).size();
}

host::Task<std::size_t> add_said(MemoryManager& m, std::string text, std::optional<Json> metadata, bool infer) {
  co_return (co_await m.add({.user_id = "alice",
                             .agent_id = AGENT,
                             .messages = said(text.c_str()),
                             .metadata = std::move(metadata),
                             .infer = infer}))
      .size();
}

const std::vector<HiddenTextCase>& hidden_text_cases() {
  const std::string hidden(HIDDEN);
  static const std::vector<HiddenTextCase> all = {
      {"self-hosted service answer body", RoadKind::http_self_hosted,
       every_answer(RoadKind::http_self_hosted, HttpReply::json({{"detail", "no row for " + hidden}}, 400)), search_tea,
       {"memory_operation_failure_cause operation=memory.search error_type=HTTPStatusError status=400 endpoint=127.0.0.1:"}},
      {"hosted platform answer body", RoadKind::http_hosted_platform,
       every_answer(RoadKind::http_hosted_platform, HttpReply::json({{"error", "quota of " + hidden}}, 500)),
       search_tea, {"operation=memory.search error_type=HTTPStatusError status=500 endpoint=127.0.0.1:"}},
      {"Elasticsearch error answer", RoadKind::engine_elasticsearch,
       every_answer(RoadKind::engine_elasticsearch,
                    ElasticsearchServer::error_reply(400, "parse_exception", "failed to parse [" + hidden + "]")),
       search_tea, {"error_type=BadRequestError status=400 endpoint=127.0.0.1:"}},
      {"model service answer body", RoadKind::engine_elasticsearch,
       [hidden](Servers& servers) {
         servers.openai.push_reply(test_support::OpenAIServer::error_reply(500, "overloaded for " + hidden, "server_error"));
       },
       [](MemoryManager& m) { return add_said(m, "Alice likes tea", std::nullopt, true); },
       {"Mem0 SDK add failed for scope=USER (HTTPStatusError)"}},
      {"self-hosted redirect's location", RoadKind::http_self_hosted,
       [hidden](Servers& servers) {
         HttpReply moved = HttpReply::json(Json::object(), 307);
         moved.headers.add("Location", "http://" + hidden + ".example/v1/memories/");
         answer_everything_with(servers, RoadKind::http_self_hosted, moved);
       },
       search_tea,
       {"memory_operation_failure_cause operation=memory.search error_type=RuntimeError",
        "cause=Refusing to follow an insecure redirect to a plain-HTTP location"}},
      {"a time bound's value in the caller's metadata", RoadKind::engine_elasticsearch, [](Servers&) {},
       [hidden](MemoryManager& m) -> host::Task<std::size_t> {
         co_return (co_await m.search({.query = "tea", .user_id = "alice", .agent_id = AGENT,
                                       .metadata = Json{{"start_time", hidden}}, .threshold = 0.0}))
             .size();
       },
       {"memory_operation_failure_cause operation=memory.search error_type=ValueError",
        "cause=Invalid start_time format"}},
      {"a message's own text", RoadKind::http_self_hosted, [](Servers&) {},
       [hidden](MemoryManager& m) { return add_said(m, hidden + " \xff", std::nullopt, false); },
       {"message 0", "is not valid UTF-8"}, true},
      {"a metadata value", RoadKind::http_self_hosted, [](Servers&) {},
       [hidden](MemoryManager& m) { return add_said(m, "Alice likes tea", Json{{"note", hidden + "\xff"}}, false); },
       {"'note'", "is not valid UTF-8"}, true},
      // A key names the field, but only its first 256 bytes: past them it is the caller's text.
      {"a metadata key past the bound", RoadKind::http_self_hosted, [](Servers&) {},
       [hidden](MemoryManager& m) {
         return add_said(m, "Alice likes tea", Json{{std::string(300, 'k') + hidden, "\xff"}}, false);
       },
       {"metadata value of '" + std::string(256, 'k') + "...' is not valid UTF-8"}, true},
  };
  return all;
}

host::Task<void> fail_with_hidden_text(MemoryManager& manager, Servers& servers, const HiddenTextCase& c) {
  c.fault(servers);
  test_support::LogCapture logs;
  std::string told;  // the default-level lines and the public error's message
  try {
    EXPECT_EQ(co_await c.run(manager), 0u);
    EXPECT_FALSE(c.refused) << "expected MemoryInputError";
  } catch (const MemoryInputError& e) {
    EXPECT_TRUE(c.refused) << e.what();
    told += std::string(e.what()) + "\n";
  }
  for (const test_support::LogLine& line : logs.level_lines()) {
    if (line.level != LogLevel::debug) told += line.text + "\n";
  }
  EXPECT_EQ(told.find(HIDDEN), std::string::npos) << told;
  for (const std::string& fragment : c.cause) EXPECT_NE(told.find(fragment), std::string::npos) << fragment << "\n" << told;
  co_await manager.aclose();
}

// The outside's words never reach a default-level line or a public message: those name the
// cause as the library composed it (operation, class, status, endpoint, field and rule).
TEST(OutsideTexts, AFailuresOutsideTextReachesNoDefaultLineNorPublicMessage) {
  test_support::LoopbackManagerEnv env;
  for (const HiddenTextCase& c : hidden_text_cases()) {
    SCOPED_TRACE(c.name);
    Servers servers;
    test_support::ScopedPlatformHost aimed(servers.platform.base_url());
    MemoryManager manager(manager_options(servers, c.road));
    run_task(fail_with_hidden_text(manager, servers, c));
  }
}

INSTANTIATE_TEST_SUITE_P(MemoryManager, OutsideAnswers,
                         ::testing::Values(RoadCase{"HttpSelfHosted", RoadKind::http_self_hosted},
                                         RoadCase{"HttpHostedPlatform", RoadKind::http_hosted_platform},
                                         RoadCase{"EngineElasticsearch", RoadKind::engine_elasticsearch}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_manager_outside_answers_test
}  // namespace vesk_memory
