// A write whose answer the server lost after applying it (the answer cut, or replaced by a 429
// or 503; the refresh after it refused; the reads after it refused for a while) answers what the
// store holds, as a fresh manager reads it: an add over Elasticsearch reads its new memories back
// by id, a scope delete over the hosted platform lists the scope again. When no read can tell,
// it raises Mem0WriteUnconfirmedError, which says the write may have been applied, rather than
// answering fewer writes than were made. The warnings name the cause without quoting the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_roads.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/platform_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_lost_answer_test {
namespace {

using test_support::ElasticsearchFault;
using test_support::ElasticsearchServer;
using test_support::HttpReply;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
const std::vector<std::string> TEXTS = {"Alice reads novels", "Alice swims at dawn"};
// Text of the server's error answers, which no warning may repeat.
constexpr const char* SERVER_WORDS = "words-of-the-server";

HttpReply refused(int status) {
  return ElasticsearchServer::error_reply(
      status, status == 429 ? "es_rejected_execution_exception" : "unavailable_shards_exception", SERVER_WORDS);
}

ElasticsearchFault after_applying(const char* api, HttpReply reply) {
  return {.api = api, .reply = std::move(reply), .after_applying = true};
}

struct Case {
  const char* name;
  std::vector<ElasticsearchFault> faults;
  bool may_have_been_applied;  // no read could tell: the add raises
};

std::vector<Case> cases() {
  return {
      {"BulkAnswerCut", {after_applying("bulk", HttpReply::close())}, false},
      {"BulkAnswered503", {after_applying("bulk", refused(503))}, false},
      {"BulkAnswered429", {after_applying("bulk", refused(429))}, false},
      {"RefreshAnswered429", {{.api = "indices.refresh", .reply = refused(429)}}, false},
      {"BulkAnswerCutThenTwoReadsRefused",
       {after_applying("bulk", HttpReply::close()), {.api = "mget", .reply = refused(429), .times = 2}},
       false},
      {"RefreshAnswered429ThenAReadCut",
       {{.api = "indices.refresh", .reply = refused(429)}, {.api = "mget", .reply = HttpReply::close()}},
       false},
      {"BulkAnswerCutThenEveryReadRefused",
       {after_applying("bulk", HttpReply::close()), {.api = "mget", .reply = refused(503), .times = 1000}},
       true},
  };
}

// Failures name the case, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LostAnswer : public ::testing::TestWithParam<Case> {
 protected:
  MemoryManager::Options options() { return test_support::engine_road_options(servers, "elasticsearch"); }

  test_support::LoopbackManagerEnv env;
  test_support::EngineRoadServers servers;
};

// The owner's memories as a fresh manager lists them, text to id.
host::Task<std::map<std::string, std::string>> stored_by_text(MemoryManager::Options options) {
  MemoryManager fresh(std::move(options));
  std::map<std::string, std::string> out;
  for (const Chunk& row : co_await fresh.list_memories({.user_id = USER, .agent_id = AGENT}))
    out[row.content.value_or("")] = row.id;
  co_await fresh.aclose();
  co_return out;
}

TEST_P(LostAnswer, TheAnswerNamesWhatTheStoreHolds) {
  const Case& c = GetParam();
  MemoryManager manager(options());
  run_task([&]() -> host::Task<void> {
    // The index is made and the engine started before any fault.
    co_await manager.add({.user_id = USER, .agent_id = AGENT, .messages = std::vector<Message>{Message::user("Alice is here")},
                          .infer = false});
    for (const ElasticsearchFault& fault : c.faults) servers.elasticsearch.inject_fault(fault);

    test_support::LogCapture logs;
    std::optional<std::vector<Chunk>> answer;
    bool unconfirmed = false;
    try {
      std::vector<Message> messages;
      for (const std::string& text : TEXTS) messages.push_back(Message::user(text));
      answer = co_await manager.add({.user_id = USER, .agent_id = AGENT, .messages = messages, .infer = false});
    } catch (const Mem0WriteUnconfirmedError& error) {
      unconfirmed = true;
      EXPECT_NE(error.message().find("may have been applied"), std::string::npos) << error.message();
    }
    servers.elasticsearch.clear_faults();
    co_await manager.aclose();

    // Every fault comes after the server took the write.
    std::map<std::string, std::string> stored = co_await stored_by_text(options());
    for (const std::string& text : TEXTS) EXPECT_TRUE(stored.contains(text)) << text;

    EXPECT_EQ(unconfirmed, c.may_have_been_applied);
    if (answer) {
      std::map<std::string, std::string> answered;
      for (const Chunk& row : *answer) answered[row.content.value_or("")] = row.id;
      stored.erase("Alice is here");
      EXPECT_EQ(answered, stored);
    }
    const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
    EXPECT_FALSE(warnings.empty());
    for (const vesk_core::LogLevel level : {vesk_core::LogLevel::warning, vesk_core::LogLevel::error})
      for (const std::string& line : logs.texts(level)) EXPECT_EQ(line.find(SERVER_WORDS), std::string::npos) << line;
  }());
}

INSTANTIATE_TEST_SUITE_P(ElasticsearchAdd, LostAnswer, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A scope delete over the hosted platform whose batch delete the platform applied and then
// answered with a 503, or whose answer it cut; the listing after it refused or not.
struct DeleteCase {
  const char* name;
  HttpReply reply;             // what the batch delete is answered with, after it was applied
  bool listing_refused;        // every listing after the delete is answered 503
  bool may_have_been_applied;  // the delete raises Mem0WriteUnconfirmedError
};

void PrintTo(const DeleteCase& c, std::ostream* out) { *out << c.name; }

std::vector<DeleteCase> delete_cases() {
  return {
      {"BatchAnswered503", HttpReply::json({{"detail", SERVER_WORDS}}, 503), false, false},
      {"BatchAnswerCut", HttpReply::close(), false, false},
      {"BatchAnswerCutAndListingRefused", HttpReply::close(), true, true},
  };
}

class LostDeleteAnswer : public ::testing::TestWithParam<DeleteCase> {
 protected:
  test_support::LoopbackManagerEnv env;
  test_support::OwnerRoad road{test_support::OwnerRoadKind::http_hosted_platform};
};

TEST_P(LostDeleteAnswer, TheAnswerNamesWhatIsGone) {
  const DeleteCase& c = GetParam();
  MemoryManager manager(road.options());
  run_task([&]() -> host::Task<void> {
    for (const std::string& text : TEXTS)
      co_await manager.add({.user_id = USER, .agent_id = AGENT, .messages = std::vector<Message>{Message::user(text)},
                            .infer = false});
    test_support::PlatformServer* platform = &road.platform;
    road.answer_first([platform, c](const test_support::HttpRequest& request) -> std::optional<HttpReply> {
      if (request.method == "DELETE" && request.path == "/v1/batch/") {
        // Applied first: the named rows go, then the answer is lost.
        std::set<std::string> named;
        for (const host::Json& memory : request.json().value("memories", host::Json::array()))
          named.insert(memory.value("memory_id", ""));
        std::vector<host::Json> kept;
        for (host::Json& row : platform->rows())
          if (!named.contains(row.value("id", ""))) kept.push_back(std::move(row));
        platform->store_rows(std::move(kept));
        return c.reply;
      }
      if (c.listing_refused && request.method == "POST" && request.path == "/v2/memories/")
        return HttpReply::json({{"detail", SERVER_WORDS}}, 503);
      return std::nullopt;
    });

    test_support::LogCapture logs;
    std::optional<std::vector<Chunk>> answer;
    bool unconfirmed = false;
    try {
      answer = co_await manager.delete_({.user_id = USER, .agent_id = AGENT});
    } catch (const Mem0WriteUnconfirmedError&) {
      unconfirmed = true;
    }
    road.answer_first(nullptr);
    co_await manager.aclose();

    EXPECT_TRUE(road.platform.rows().empty());
    EXPECT_EQ(unconfirmed, c.may_have_been_applied);
    if (answer) {
      std::set<std::string> answered;
      for (const Chunk& row : *answer) answered.insert(row.content.value_or(""));
      EXPECT_EQ(answered, std::set<std::string>(TEXTS.begin(), TEXTS.end()));
    }
    MemoryManager fresh(road.options());
    EXPECT_TRUE((co_await fresh.list_memories({.user_id = USER, .agent_id = AGENT})).empty());
    co_await fresh.aclose();
    EXPECT_FALSE(logs.texts(vesk_core::LogLevel::warning).empty());
    for (const vesk_core::LogLevel level : {vesk_core::LogLevel::warning, vesk_core::LogLevel::error})
      for (const std::string& line : logs.texts(level)) EXPECT_EQ(line.find(SERVER_WORDS), std::string::npos) << line;
  }());
}

INSTANTIATE_TEST_SUITE_P(HostedPlatformScopeDelete, LostDeleteAnswer, ::testing::ValuesIn(delete_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_manager_lost_answer_test
}  // namespace vesk_memory
