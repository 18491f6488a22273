// The limits and identities a caller gives MemoryManager, on every road
// (support/owner_roads.hpp): a count or page is served as each operation defines it (top_k 0
// answers nothing, a page below 1 reads the first page, a page size of 0 passes), a negative
// count is refused with MemoryInputError naming the argument before anything is read or
// deleted; an add with an empty identity stores nothing and says so in the log.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/log_capture.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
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
