// Interim answers on every road a manager speaks HTTP on: a server, or a gateway in front of it,
// may send any number of 1xx answers before the final one, and a client must read and ignore
// those it did not ask for (RFC 9110 section 15.2); a CDN sends "103 Early Hints" with Link
// fields (RFC 8297). A table of such answers (one 100, several 100s, a 103 with fields, interim
// heads split across writes, a 103 then a slow body) x every road (the chat model, the
// embeddings, Elasticsearch reads and writes, the memory services' reads and writes), with two
// users' adds and searches interleaved on one manager, so each request after one that met an
// interim answer goes on the same kept-alive connection. Every operation answers its own
// request: each add answers its own memory, each search only its owner's rows; each owner's
// memories are exactly its own adds; no write on a healthy server is answered as failed, and
// nothing is warned of.
//
// A server that says each answer is its connection's last ("Keep-Alive: max=1") and closes it:
// 100 searches and 100 adds on the Elasticsearch road and on a model road, none failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/engine_roads.hpp"
#include "support/fault_proxy.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/proxied_road.hpp"
#include "support/run_task.hpp"
#include "support/time_scale.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_interim_answer_roads_test {
namespace {

using host::Json;
using test_support::Fault;
using test_support::FaultRule;
using test_support::OwnerRoadKind;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using vesk_inference::Message;

constexpr const char* AGENT = "concierge";

// ---- The roads ------------------------------------------------------------------------------------

enum class Endpoint { models, store_or_service };

struct Place {
  const char* name;
  OwnerRoadKind road;
  Endpoint endpoint;
  // The requests that meet the interim answers.
  const char* method;
  const char* path;
  bool infer;  // the adds infer, so the chat model is asked
};

void PrintTo(const Place& place, std::ostream* out) { *out << place.name; }

const Place PLACES[] = {
    {"ChatModel", OwnerRoadKind::engine_memory_store, Endpoint::models, "POST", "/chat/completions", true},
    {"Embeddings", OwnerRoadKind::engine_memory_store, Endpoint::models, "POST", "/embeddings", false},
    {"ElasticsearchRead", OwnerRoadKind::engine_elasticsearch, Endpoint::store_or_service, "", "/_search", false},
    {"ElasticsearchWrite", OwnerRoadKind::engine_elasticsearch, Endpoint::store_or_service, "", "/_bulk", false},
    {"SelfHostedRead", OwnerRoadKind::http_self_hosted, Endpoint::store_or_service, "POST", "/search", false},
    {"SelfHostedWrite", OwnerRoadKind::http_self_hosted, Endpoint::store_or_service, "POST", "/memories", false},
    {"PlatformRead", OwnerRoadKind::http_hosted_platform, Endpoint::store_or_service, "POST", "/search/", false},
    {"PlatformWrite", OwnerRoadKind::http_hosted_platform, Endpoint::store_or_service, "POST", "/v1/memories/", false},
};

// A token in every text ("zq7"): the model stand-in answers the newest one a request holds, so an
// answer tells which request it was made for.
const std::regex TOKEN("zq([0-9]+)");

std::string said_text(const std::string& user, int token) { return user + " says the code word is zq" + std::to_string(token); }
std::string fact_text(int token) { return "Remembers code word zq" + std::to_string(token); }

// The road, a proxy in front of what meets the interim answers, and a manager through it.
class InterimRoad {
 public:
  explicit InterimRoad(const Place& place) {
    if (place.endpoint == Endpoint::store_or_service) {
      _proxied.emplace(place.road);
      proxy = &_proxied->proxy;
      manager = _proxied->manager.get();
      _openai = &_proxied->road.servers.openai;
    } else {
      _road.emplace(place.road);
      _models_proxy.emplace(_road->servers.openai.base_url());
      proxy = &*_models_proxy;
      _own_manager = std::make_unique<MemoryManager>(MemoryManager::Options{
          .config = test_support::engine_road_config_with_models(
              "memory", test_support::engine_road_store_options(_road->servers, "memory"), proxy->base_url() + "/v1")});
      manager = _own_manager.get();
      _openai = &_road->servers.openai;
    }
    // The facts of a conversation, and the plan to add them: the newest token the request holds.
    _openai->set_chat_responder([](const Json& request) {
      const std::string text = request.dump();
      int newest = -1;
      for (auto it = std::sregex_iterator(text.begin(), text.end(), TOKEN); it != std::sregex_iterator(); ++it)
        newest = std::max(newest, std::stoi((*it)[1].str()));
      const std::string fact = fact_text(newest);
      return Json{{"facts", Json::array({fact})}, {"memory", Json::array({Json{{"text", fact}, {"event", "ADD"}}})}}.dump();
    });
  }

  // The owner's memories' texts, sorted, as the store holds them: a fresh manager's listing (the
  // in-process store of the model roads is the manager's own, read without HTTP).
  std::vector<std::string> stored(const std::string& user) {
    std::vector<std::string> texts;
    if (_proxied) {
      for (const auto& [id, text] : _proxied->stored(user, AGENT)) texts.push_back(text);
    } else {
      texts = test_support::sorted_contents(run_task(manager->list_memories({.user_id = user, .agent_id = AGENT})));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  test_support::FaultProxy* proxy = nullptr;
  MemoryManager* manager = nullptr;

 private:
  std::optional<test_support::ProxiedRoad> _proxied;
  std::optional<test_support::OwnerRoad> _road;
  std::optional<test_support::FaultProxy> _models_proxy;
  std::unique_ptr<MemoryManager> _own_manager;
  test_support::OpenAIServer* _openai = nullptr;
};

// ---- The interim answers --------------------------------------------------------------------------

const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string EARLY_HINTS =
    "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n"
    "Link: </script.js>; rel=preload; as=script\r\n\r\n";

struct Interim {
  const char* name;
  std::vector<std::string> heads;
  bool split = false;
  bool slow_body = false;
  std::chrono::milliseconds delay{0};
};

const Interim INTERIMS[] = {
    {"one 100", {CONTINUE}},
    {"several 100s", {CONTINUE, CONTINUE, CONTINUE}},
    {"103 with Link fields", {EARLY_HINTS}},
    {"100 and 103, each split across writes", {CONTINUE, EARLY_HINTS}, true, false, std::chrono::milliseconds(20)},
    // Well within the operation limit, however many of a call's requests meet it.
    {"103, then a slow body", {EARLY_HINTS}, false, true, std::chrono::milliseconds(150)},
};

// ---- Two users, interleaved -----------------------------------------------------------------------

struct Owner {
  std::string user;
  std::vector<std::string> texts;  // what each of its adds should have stored
};

// Each round: both users add, then both search for what they just added; every departure from
// "each call answers its own request" is noted.
host::Task<std::vector<std::string>> interleave(MemoryManager& manager, const Place& place, Owner (&owners)[2]) {
  constexpr int ROUNDS = 2;
  std::vector<std::string> faults;
  int token = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    for (Owner& owner : owners) {
      const std::string said = said_text(owner.user, token);
      const std::string expected = place.infer ? fact_text(token) : said;
      ++token;
      owner.texts.push_back(expected);
      try {
        const std::vector<Chunk> rows = co_await manager.add(
            {.user_id = owner.user, .agent_id = AGENT, .messages = std::vector<Message>{Message::user(said)}, .infer = place.infer});
        if (test_support::sorted_contents(rows) != std::vector<std::string>{expected})
          faults.push_back(owner.user + "'s add of '" + expected + "' answered " +
                           ::testing::PrintToString(test_support::sorted_contents(rows)));
      } catch (const std::exception& error) {
        faults.push_back(owner.user + "'s add of '" + expected + "' raised: " + error.what());
      }
    }
    for (Owner& owner : owners) {
      const std::string& newest = owner.texts.back();
      try {
        const std::vector<Chunk> rows = co_await manager.search(
            {.query = newest, .user_id = owner.user, .agent_id = AGENT, .threshold = 0.0});
        const std::vector<std::string> found = test_support::sorted_contents(rows);
        const std::set<std::string> own(owner.texts.begin(), owner.texts.end());
        const bool only_own = std::all_of(found.begin(), found.end(), [&](const std::string& text) { return own.count(text) > 0; });
        if (!only_own || std::find(found.begin(), found.end(), newest) == found.end())
          faults.push_back(owner.user + "'s search for '" + newest + "' answered " + ::testing::PrintToString(found));
      } catch (const std::exception& error) {
        faults.push_back(owner.user + "'s search for '" + newest + "' raised: " + error.what());
      }
    }
  }
  co_return faults;
}

class InterimAnswers : public ::testing::TestWithParam<Place> {};

TEST_P(InterimAnswers, EveryCallOfTwoInterleavedUsersAnswersItsOwnRequest) {
  test_support::LoopbackManagerEnv env;
  test_support::ShortOperationLimits limits;
  const Place& place = GetParam();
  int case_number = 0;
  for (const Interim& interim : INTERIMS) {
    SCOPED_TRACE(interim.name);
    InterimRoad road(place);
    // Users of their own in each case, so a case's rows never meet another's.
    const std::string tag = "c" + std::to_string(case_number++);
    Owner owners[2] = {{"u1-" + tag, {}}, {"u2-" + tag, {}}};
    // A listing first starts the engine or client, so the interleaved calls meet the answers.
    for (const Owner& owner : owners) (void)road.stored(owner.user);
    const std::size_t rule = road.proxy->add_rule({.method = place.method,
                                                   .path = place.path,
                                                   .fault = Fault::interim,
                                                   .delay = interim.delay,
                                                   .times = FaultRule::ALWAYS,
                                                   .interim = interim.heads,
                                                   .split_interim = interim.split,
                                                   .slow_body = interim.slow_body});
    std::vector<std::string> faults;
    std::vector<std::string> warned;
    {
      test_support::LogCapture logs;
      faults = run_task(interleave(*road.manager, place, owners));
      // The platform's stand-in answers every stored row to any search, and its client drops
      // other owners' rows with a warning: that warning says nothing of the interim answers.
      const bool answers_every_row = place.road == OwnerRoadKind::http_hosted_platform;
      for (const LogLevel level : {LogLevel::warning, LogLevel::error})
        for (std::string& text : logs.texts(level))
          if (!answers_every_row || text.rfind("memory_foreign_row_dropped ", 0) != 0) warned.push_back(std::move(text));
    }
    const int fired = road.proxy->fired(rule);
    road.proxy->clear_rules();
    EXPECT_GT(fired, 0) << "no request met the interim answers";
    EXPECT_EQ(faults, std::vector<std::string>{});
    // A healthy server's answers, however many interim ones came first, leave nothing to warn of:
    // no write whose answer was unreadable and had to be read back, no read answered empty.
    EXPECT_EQ(warned, std::vector<std::string>{});
    for (Owner& owner : owners) {
      std::sort(owner.texts.begin(), owner.texts.end());
      EXPECT_EQ(road.stored(owner.user), owner.texts) << owner.user << "'s memories";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, InterimAnswers, ::testing::ValuesIn(PLACES),
                         [](const ::testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

// ---- A server that serves one request a connection ------------------------------------------------

// It says so on every answer ("Keep-Alive: max=1") and closes the connection; a request that
// comes on it meanwhile is closed unanswered. Nothing fails on such a healthy server.
class LastAnswerEachTime : public ::testing::TestWithParam<Place> {};

TEST_P(LastAnswerEachTime, NoneOfAHundredSearchesAndAddsFails) {
  test_support::LoopbackManagerEnv env;
  test_support::ShortOperationLimits limits;
  constexpr int CALLS = 100;
  const Place& place = GetParam();
  InterimRoad road(place);
  const std::string user = "kept-alive-once";
  (void)road.stored(user);
  // The close comes well after the answer, so a request sent on the connection meets it.
  const std::size_t rule = road.proxy->add_rule(
      {.fault = Fault::last_answer, .delay = std::chrono::seconds(60), .times = FaultRule::ALWAYS});
  Owner owner{user, {}};
  std::vector<std::string> faults;
  run_task([&]() -> host::Task<void> {
    for (int i = 0; i < CALLS; ++i) {
      const std::string said = said_text(user, i);
      try {
        const std::vector<Chunk> rows =
            co_await road.manager->add({.user_id = user, .agent_id = AGENT, .messages = std::vector<Message>{Message::user(said)}, .infer = false});
        if (rows.size() != 1) faults.push_back("add " + std::to_string(i) + " answered " + std::to_string(rows.size()) + " rows");
        owner.texts.push_back(said);
      } catch (const std::exception& error) {
        faults.push_back("add " + std::to_string(i) + " raised: " + error.what());
      }
      try {
        const std::vector<Chunk> rows =
            co_await road.manager->search({.query = said, .user_id = user, .agent_id = AGENT, .threshold = 0.0});
        if (rows.empty()) faults.push_back("search " + std::to_string(i) + " answered nothing");
      } catch (const std::exception& error) {
        faults.push_back("search " + std::to_string(i) + " raised: " + error.what());
      }
    }
  }());
  road.proxy->clear_rules();
  EXPECT_GT(road.proxy->fired(rule), 2 * CALLS - 1);
  EXPECT_EQ(faults, std::vector<std::string>{});
  std::sort(owner.texts.begin(), owner.texts.end());
  EXPECT_EQ(road.stored(user), owner.texts);
}

// The Elasticsearch road (the node answers both) and a model road (the embeddings answer both).
INSTANTIATE_TEST_SUITE_P(Roads, LastAnswerEachTime, ::testing::Values(PLACES[2], PLACES[1]),
                         [](const ::testing::TestParamInfo<Place>& info) {
                           return std::string(info.param.road == OwnerRoadKind::engine_elasticsearch ? "Elasticsearch"
                                                                                                     : "ModelEmbeddings");
                         });

}  // namespace
}  // namespace memory_manager_interim_answer_roads_test
}  // namespace vesk_memory
