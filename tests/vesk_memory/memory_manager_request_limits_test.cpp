// The limits and identities a caller gives MemoryManager, on every road
// (support/owner_roads.hpp): a count or page below 1 is refused with MemoryInputError naming
// the argument, before anything is read or deleted, so a refusal is never mistaken for an
// empty store; an add with an empty identity stores nothing and says so in the log.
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

// One request with a limit below 1 and the refusal it must get.
struct LimitRefusal {
  std::string name;
  std::function<host::Task<void>(MemoryManager&)> request;
  std::string message;
  std::string argument;
  std::int64_t value;
};

std::vector<LimitRefusal> limit_refusals() {
  std::vector<LimitRefusal> cases;
  for (int top_k : {0, -1}) {
    cases.push_back({"search top_k " + std::to_string(top_k),
                     [top_k](MemoryManager& manager) -> host::Task<void> {
                       co_await manager.search({.query = "tea", .user_id = LIMITS_USER, .top_k = top_k});
                     },
                     "top_k must be at least 1, got " + std::to_string(top_k), "top_k", top_k});
    cases.push_back({"delete_by_user_query top_k " + std::to_string(top_k),
                     [top_k](MemoryManager& manager) -> host::Task<void> {
                       co_await manager.delete_by_user_query(
                           {.query = "tea", .user_id = LIMITS_USER, .agent_id = LIMITS_AGENT, .top_k = top_k});
                     },
                     "top_k must be at least 1, got " + std::to_string(top_k), "top_k", top_k});
  }
  for (std::int64_t value : {std::int64_t{0}, std::int64_t{-1}}) {
    cases.push_back({"list page " + std::to_string(value),
                     [value](MemoryManager& manager) -> host::Task<void> {
                       co_await manager.list_memories({.user_id = LIMITS_USER, .page = value});
                     },
                     "page must be at least 1, got " + std::to_string(value), "page", value});
    cases.push_back({"list page_size " + std::to_string(value),
                     [value](MemoryManager& manager) -> host::Task<void> {
                       co_await manager.list_memories({.user_id = LIMITS_USER, .page_size = value});
                     },
                     "page_size must be at least 1, got " + std::to_string(value), "page_size", value});
  }
  // Both wrong: the page is named first.
  cases.push_back({"list page and page_size 0",
                   [](MemoryManager& manager) -> host::Task<void> {
                     co_await manager.list_memories({.user_id = LIMITS_USER, .page = 0, .page_size = 0});
                   },
                   "page must be at least 1, got 0", "page", 0});
  return cases;
}

class ManagerRequestLimits : public ::testing::TestWithParam<LimitsRoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

host::Task<void> refuse_every_limit_below_one(MemoryManager& manager) {
  EXPECT_FALSE((co_await add_one(manager, LIMITS_USER, LIMITS_AGENT, "limits-user drinks tea")).empty());
  const std::vector<std::string> before = co_await listed_for(manager, LIMITS_USER, LIMITS_AGENT);
  EXPECT_EQ(before.size(), 1u);

  for (const LimitRefusal& c : limit_refusals()) {
    SCOPED_TRACE(c.name);
    bool refused = false;
    try {
      co_await c.request(manager);
    } catch (const MemoryInputError& e) {
      refused = true;
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.debug_info().value("argument", ""), c.argument);
      EXPECT_EQ(e.debug_info().value("value", std::int64_t{1}), c.value);
      // Caught as the value error it is, too.
      EXPECT_NE(dynamic_cast<const host::ValueError*>(&e), nullptr);
    }
    EXPECT_TRUE(refused) << "expected MemoryInputError";
  }

  // Nothing was deleted, and the smallest limits that are allowed still answer.
  EXPECT_EQ(co_await listed_for(manager, LIMITS_USER, LIMITS_AGENT), before);
  EXPECT_EQ((co_await manager.list_memories(
                 {.user_id = LIMITS_USER, .agent_id = LIMITS_AGENT, .page = 1, .page_size = 1}))
                .size(),
            1u);
  EXPECT_EQ((co_await manager.search(
                 {.query = "limits-user drinks tea", .user_id = LIMITS_USER, .agent_id = LIMITS_AGENT,
                  .threshold = 0.0, .top_k = 1}))
                .size(),
            1u);
  co_await manager.aclose();
}

TEST_P(ManagerRequestLimits, ACountOrPageBelowOneIsRefusedNamingTheArgument) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(refuse_every_limit_below_one(manager));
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
