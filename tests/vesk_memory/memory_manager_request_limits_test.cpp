// The limits and identities a caller gives MemoryManager, on every road
// (support/owner_roads.hpp): a count or page is served as each operation defines it (top_k 0
// answers nothing, a page below 1 reads the first page, a page size of 0 passes), a negative
// count is refused with MemoryInputError naming the argument before anything is read or
// deleted; so is a blank query; a threshold no score can be compared with is refused the same
// way; an add with an empty identity stores nothing and says so in the log.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "host/text.hpp"
#include "host/value.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/engine_roads.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_request_limits_test {
namespace {

using test_support::LogCapture;
using test_support::LogLine;
using test_support::OwnerRoad;
using test_support::run_task;
using test_support::sorted_contents;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using vesk_inference::Message;

constexpr const char* LIMITS_USER = "limits-user";
constexpr const char* LIMITS_AGENT = "limits-agent";
constexpr const char* LIMITS_MANAGER_LOGGER = "vesk_memory.memory_manager";

using LimitsRoadCase = test_support::OwnerRoadCase;

std::string limits_road_name(const ::testing::TestParamInfo<LimitsRoadCase>& info) { return info.param.name; }

host::Task<std::vector<Chunk>> add_one(MemoryManager& manager, std::string user, std::string agent,
                                       std::string text) {
  co_return co_await manager.add({.user_id = std::move(user),
                                  .agent_id = std::move(agent),
                                  .messages = std::vector<Message>{Message::user(std::move(text))},
                                  .infer = false});
}

host::Task<std::vector<std::string>> listed_for(MemoryManager& manager, std::optional<std::string> user,
                                                std::optional<std::string> agent) {
  co_return sorted_contents(
      co_await manager.list_memories({.user_id = std::move(user), .agent_id = std::move(agent)}));
}

// One request's count or page and what a caller may rely on: served as the operation defines it
// (`rows` on the in-process roads, which answer it themselves; a memory service is handed the
// value unchanged and answers what it answers), or, for a value that means nothing to any store,
// refused naming the argument.
struct LimitCase {
  std::string name;
  // The rows it answered.
  std::function<host::Task<std::vector<Chunk>>(MemoryManager&)> request;
  std::optional<std::string> refusal;  // the MemoryInputError's message, when refused
  std::optional<std::size_t> rows;     // rows on the in-process roads, when served
};

host::Task<std::vector<Chunk>> search_with(MemoryManager& manager, std::optional<int> top_k) {
  co_return co_await manager.search(
      {.query = "limits-user drinks tea", .user_id = LIMITS_USER, .agent_id = LIMITS_AGENT, .threshold = 0.0, .top_k = top_k});
}

host::Task<std::vector<Chunk>> list_with(MemoryManager& manager, std::int64_t page, std::int64_t page_size) {
  co_return co_await manager.list_memories(
      {.user_id = LIMITS_USER, .agent_id = LIMITS_AGENT, .page = page, .page_size = page_size});
}

std::vector<LimitCase> limit_cases() {
  using Rows = std::vector<Chunk>;
  return {
      {"search top_k 0 sends 0", [](MemoryManager& m) { return search_with(m, 0); }, std::nullopt, 0},
      {"search top_k 1", [](MemoryManager& m) { return search_with(m, 1); }, std::nullopt, 1},
      {"search without top_k", [](MemoryManager& m) { return search_with(m, std::nullopt); }, std::nullopt, 2},
      {"search top_k -1", [](MemoryManager& m) { return search_with(m, -1); }, "top_k must be at least 0, got -1",
       std::nullopt},
      {"delete_by_user_query top_k -1",
       [](MemoryManager& m) -> host::Task<Rows> {
         co_return co_await m.delete_by_user_query(
             {.query = "tea", .user_id = LIMITS_USER, .agent_id = LIMITS_AGENT, .top_k = -1});
       },
       "top_k must be at least 0, got -1", std::nullopt},
      {"delete_by_user_query top_k 0 deletes nothing",
       [](MemoryManager& m) -> host::Task<Rows> {
         co_return co_await m.delete_by_user_query(
             {.query = "limits-user drinks tea", .user_id = LIMITS_USER, .agent_id = LIMITS_AGENT, .threshold = 0.0, .top_k = 0});
       },
       std::nullopt, 0},
      {"search with an empty query",
       [](MemoryManager& m) -> host::Task<Rows> {
         co_return co_await m.search({.query = "", .user_id = LIMITS_USER, .agent_id = LIMITS_AGENT});
       },
       "query must not be blank", std::nullopt},
      {"search with a blank query",
       [](MemoryManager& m) -> host::Task<Rows> {
         co_return co_await m.search({.query = " \t\n", .user_id = LIMITS_USER, .agent_id = LIMITS_AGENT});
       },
       "query must not be blank", std::nullopt},
      {"delete_by_user_query with a blank query",
       [](MemoryManager& m) -> host::Task<Rows> {
         co_return co_await m.delete_by_user_query(
             {.query = "  ", .user_id = LIMITS_USER, .agent_id = LIMITS_AGENT, .threshold = std::nullopt});
       },
       "query must not be blank", std::nullopt},
      {"list page 1", [](MemoryManager& m) { return list_with(m, 1, 100); }, std::nullopt, 2},
      {"list page 0 reads the first page", [](MemoryManager& m) { return list_with(m, 0, 100); }, std::nullopt, 2},
      {"list page -3 reads the first page", [](MemoryManager& m) { return list_with(m, -3, 100); }, std::nullopt, 2},
      {"list page 2 of one row", [](MemoryManager& m) { return list_with(m, 2, 1); }, std::nullopt, 1},
      {"list page 3 of one row", [](MemoryManager& m) { return list_with(m, 3, 1); }, std::nullopt, 0},
      {"list page_size 0 passes", [](MemoryManager& m) { return list_with(m, 1, 0); }, std::nullopt, 0},
      {"list page 0 and page_size 0", [](MemoryManager& m) { return list_with(m, 0, 0); }, std::nullopt, 0},
      {"list page_size -1", [](MemoryManager& m) { return list_with(m, 1, -1); }, "page_size must be at least 0, got -1",
       std::nullopt},
  };
}

class ManagerRequestLimits : public ::testing::TestWithParam<LimitsRoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

host::Task<void> serve_or_refuse_each_limit(MemoryManager& manager, bool in_process) {
  EXPECT_FALSE((co_await add_one(manager, LIMITS_USER, LIMITS_AGENT, "limits-user drinks tea")).empty());
  EXPECT_FALSE((co_await add_one(manager, LIMITS_USER, LIMITS_AGENT, "limits-user plays chess")).empty());
  const std::vector<std::string> before = co_await listed_for(manager, LIMITS_USER, LIMITS_AGENT);
  EXPECT_EQ(before.size(), 2u);

  for (const LimitCase& c : limit_cases()) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> refused;
    std::vector<Chunk> rows;
    try {
      rows = co_await c.request(manager);
    } catch (const MemoryInputError& e) {
      refused = e.message();
      // The argument named in debug_info is the message's first word.
      EXPECT_EQ(e.debug_info().value("argument", ""), c.refusal ? c.refusal->substr(0, c.refusal->find(' ')) : "");
      // Caught as the value error it is, too.
      EXPECT_NE(dynamic_cast<const host::ValueError*>(&e), nullptr);
    }
    EXPECT_EQ(refused, c.refusal);
    if (in_process && c.rows) EXPECT_EQ(rows.size(), *c.rows);
    // Nothing was deleted by any of them.
    EXPECT_EQ(co_await listed_for(manager, LIMITS_USER, LIMITS_AGENT), before);
  }
  co_await manager.aclose();
}

TEST_P(ManagerRequestLimits, EachCountAndPageIsServedAsDefinedAndOnlyANegativeCountIsRefused) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  const bool in_process = GetParam().kind == test_support::OwnerRoadKind::engine_memory_store ||
                          GetParam().kind == test_support::OwnerRoadKind::engine_elasticsearch;
  run_task(serve_or_refuse_each_limit(manager, in_process));
}

INSTANTIATE_TEST_SUITE_P(Roads, ManagerRequestLimits, ::testing::ValuesIn(test_support::OWNER_ROADS),
                         limits_road_name);

// ---- A threshold no score can be compared with ----------------------------------------------------

// One threshold and what each road makes of it. The in-process roads score by cosine, from -1
// to 1: a threshold outside that range, which every row fails or every row passes, is refused
// naming the range, and -1 and 1 themselves are taken. A memory service compares a threshold
// with scores of its own: a finite one is handed to it as given, with a warning when it lies
// outside the cosine range. NaN and the infinities mean nothing on any road (JSON cannot carry
// them, and no comparison with NaN holds): refused everywhere.
struct ThresholdCase {
  std::string name;
  std::optional<double> threshold;
  std::optional<std::string> cosine_refusal;   // on the in-process roads
  std::optional<std::string> service_refusal;  // over a memory service
};

std::vector<ThresholdCase> threshold_cases() {
  const std::string range = "threshold must be from -1 to 1, got ";
  const std::string finite = "threshold must be a finite number, got ";
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"none", std::nullopt, std::nullopt, std::nullopt},
      {"1 exactly", 1.0, std::nullopt, std::nullopt},
      {"-1 exactly", -1.0, std::nullopt, std::nullopt},
      {"0", 0.0, std::nullopt, std::nullopt},
      {"just above 1", 1.0000001, range + "1.0000001", std::nullopt},
      {"30", 30.0, range + "30.0", std::nullopt},
      {"-1.5", -1.5, range + "-1.5", std::nullopt},
      {"nan", std::numeric_limits<double>::quiet_NaN(), finite + "nan", finite + "nan"},
      {"inf", inf, finite + "inf", finite + "inf"},
      {"-inf", -inf, finite + "-inf", finite + "-inf"},
  };
}

// The warning a threshold outside the cosine range gets where it is passed on as given.
std::string unchecked_threshold_line(const std::string& operation, const std::string& threshold) {
  return "memory_threshold_unchecked operation=" + operation + " threshold=" + threshold +
         " cause=outside -1 to 1, the range of cosine similarity; the store or service scores by its own "
         "measure, so it is passed on as given";
}

// The thresholds the road's memory service was sent, in order (a search body's "threshold").
class SentThresholds {
 public:
  void watch(OwnerRoad& road) {
    road.answer_first([seen = _seen](const test_support::HttpRequest& request) -> std::optional<test_support::HttpReply> {
      if (request.method != "POST" || request.body.empty()) return std::nullopt;
      const host::Json body = request.json();
      if (body.is_object() && body.contains("threshold") && body.contains("query")) {
        std::lock_guard lock(seen->mutex);
        seen->values.push_back(body["threshold"]);
      }
      return std::nullopt;
    });
  }
  std::vector<host::Json> take() {
    std::lock_guard lock(_seen->mutex);
    return std::exchange(_seen->values, {});
  }

 private:
  struct Seen {
    std::mutex mutex;
    std::vector<host::Json> values;  // guarded by mutex
  };
  std::shared_ptr<Seen> _seen = std::make_shared<Seen>();
};

host::Task<void> admit_or_refuse_each_threshold(MemoryManager& manager, bool cosine, SentThresholds* sent) {
  EXPECT_FALSE((co_await add_one(manager, LIMITS_USER, LIMITS_AGENT, "limits-user drinks tea")).empty());
  EXPECT_FALSE((co_await add_one(manager, LIMITS_USER, LIMITS_AGENT, "limits-user plays chess")).empty());
  const std::vector<std::string> before = co_await listed_for(manager, LIMITS_USER, LIMITS_AGENT);
  if (sent != nullptr) sent->take();

  for (const ThresholdCase& c : threshold_cases()) {
    const std::optional<std::string>& refusal = cosine ? c.cosine_refusal : c.service_refusal;
    // Passed on as given although no cosine could meet it (or every one does).
    const bool unchecked = !cosine && c.cosine_refusal && !c.service_refusal;
    for (const std::string operation : {"memory.search", "memory.delete_by_user_query"}) {
      SCOPED_TRACE(c.name + " on " + operation);
      LogCapture logs(LIMITS_MANAGER_LOGGER);
      std::optional<std::string> refused;
      std::vector<Chunk> rows;
      try {
        if (operation == "memory.search") {
          rows = co_await manager.search(
              {.query = "limits-user drinks tea", .user_id = LIMITS_USER, .agent_id = LIMITS_AGENT, .threshold = c.threshold});
        } else {
          // top_k 0: whatever the threshold, nothing is deleted.
          rows = co_await manager.delete_by_user_query({.query = "limits-user drinks tea",
                                                        .user_id = LIMITS_USER,
                                                        .agent_id = LIMITS_AGENT,
                                                        .threshold = c.threshold,
                                                        .top_k = 0});
        }
      } catch (const MemoryInputError& e) {
        refused = e.message();
        EXPECT_EQ(e.debug_info().value("argument", ""), "threshold");
        EXPECT_EQ(e.debug_info().value("value", ""), refused->substr(refused->rfind(' ') + 1));
      }
      EXPECT_EQ(refused, refusal);
      // One warning where a threshold outside the cosine range is passed on; nothing else.
      const std::vector<LogLine> expected_lines =
          unchecked ? std::vector<LogLine>{{LogLevel::warning,
                                            unchecked_threshold_line(operation, host::py_str(*c.threshold))}}
                    : std::vector<LogLine>{};
      EXPECT_EQ(logs.level_lines(), expected_lines);
      if (sent != nullptr) {
        const std::vector<host::Json> thresholds = sent->take();
        if (refusal) {
          EXPECT_TRUE(thresholds.empty());  // a refused call reaches no service
        } else if (operation == "memory.search" && c.threshold) {
          EXPECT_EQ(thresholds, std::vector<host::Json>{host::Json(*c.threshold)});  // handed on as given
        }
      }
      // -1 and no threshold let every row through on the in-process roads.
      if (cosine && operation == "memory.search" && !refusal && (!c.threshold || *c.threshold == -1.0))
        EXPECT_EQ(rows.size(), before.size());
      EXPECT_EQ(co_await listed_for(manager, LIMITS_USER, LIMITS_AGENT), before);
    }
  }
  co_await manager.aclose();
}

class ManagerThresholds : public ::testing::TestWithParam<LimitsRoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

TEST_P(ManagerThresholds, OneOutsideTheScoresIsRefusedWhereTheyAreCosinesAndPassedOnWithAWarningElsewhere) {
  OwnerRoad road(GetParam().kind);
  const bool cosine = GetParam().kind == test_support::OwnerRoadKind::engine_memory_store ||
                      GetParam().kind == test_support::OwnerRoadKind::engine_elasticsearch;
  SentThresholds sent;
  if (!cosine) sent.watch(road);
  MemoryManager manager(road.options());
  run_task(admit_or_refuse_each_threshold(manager, cosine, cosine ? nullptr : &sent));
}

INSTANTIATE_TEST_SUITE_P(Roads, ManagerThresholds, ::testing::ValuesIn(test_support::OWNER_ROADS), limits_road_name);

// A custom search body scores as Elasticsearch scores it (a match_all scores 1, a text query by
// relevance, past 1): the in-process road hands its threshold on as a memory service's is.
TEST(ManagerThresholdsOnACustomSearchQuery, AThresholdPastOneIsPassedOnWithTheWarning) {
  struct MatchAll : clients::CustomSearchQuery {
    std::string type_name() const override { return "MatchAll"; }
    host::Json build(const std::vector<float>&, std::int64_t k, const host::Json&) const override {
      return {{"query", {{"match_all", host::Json::object()}}}, {"size", k}};
    }
  };
  test_support::LoopbackManagerEnv env;
  test_support::EngineRoadServers servers;
  host::Value::Map section = test_support::engine_road_store_options(servers, "elasticsearch");
  section.insert_or_assign("custom_search_query", std::make_shared<MatchAll>());
  MemoryManager manager({.config = test_support::engine_road_config_with_section(servers, "elasticsearch", section)});
  LogCapture logs(LIMITS_MANAGER_LOGGER);
  run_task([&]() -> host::Task<void> {
    co_await manager.search({.query = "tea", .user_id = LIMITS_USER, .agent_id = LIMITS_AGENT, .threshold = 30.0});
    EXPECT_THROW(co_await manager.search({.query = "tea", .user_id = LIMITS_USER, .agent_id = LIMITS_AGENT,
                                          .threshold = std::numeric_limits<double>::quiet_NaN()}),
                 MemoryInputError);
    co_await manager.aclose();
  }());
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::warning, unchecked_threshold_line("memory.search", "30.0")}}));
}

// ---- An add without both identities ------------------------------------------------------------

class ManagerEmptyWriteIdentity : public ::testing::TestWithParam<LimitsRoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

host::Task<void> add_without_an_identity_stores_nothing(MemoryManager& manager) {
  struct Case {
    std::string user;
    std::string agent;
    std::string missing;
  };
  const Case cases[] = {{"", LIMITS_AGENT, "user_id"}, {LIMITS_USER, "", "agent_id"}, {"", "", "user_id"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("missing " + c.missing + " (user '" + c.user + "', agent '" + c.agent + "')");
    LogCapture logs(LIMITS_MANAGER_LOGGER);
    EXPECT_TRUE((co_await add_one(manager, c.user, c.agent, "an orphan memory")).empty());
    EXPECT_EQ(logs.level_lines(),
              (std::vector<LogLine>{{LogLevel::warning, "Memory add with an empty " + c.missing +
                                                            " stores nothing; give both user_id and agent_id"}}));
  }
  // Neither side holds the memory.
  EXPECT_TRUE((co_await listed_for(manager, LIMITS_USER, std::nullopt)).empty());
  EXPECT_TRUE((co_await listed_for(manager, std::nullopt, LIMITS_AGENT)).empty());

  // A complete add logs nothing of the kind.
  LogCapture logs(LIMITS_MANAGER_LOGGER);
  EXPECT_FALSE((co_await add_one(manager, LIMITS_USER, LIMITS_AGENT, "an owned memory")).empty());
  EXPECT_TRUE(logs.lines().empty());
  co_await manager.aclose();
}

TEST_P(ManagerEmptyWriteIdentity, StoresNothingAndSaysWhichIdentityIsEmpty) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(add_without_an_identity_stores_nothing(manager));
}

INSTANTIATE_TEST_SUITE_P(Roads, ManagerEmptyWriteIdentity, ::testing::ValuesIn(test_support::OWNER_ROADS),
                         limits_road_name);

}  // namespace
}  // namespace memory_manager_request_limits_test
}  // namespace vesk_memory
