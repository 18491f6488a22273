// A caller naming the agent and no user, on the in-process engine over either store: search,
// list_memories and delete_ reach what every user told that agent (the user lane of each user
// with that agent id), and nothing of another agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/task.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_agent_scope_test {
namespace {

using test_support::OwnerRoad;
using test_support::OwnerRoadCase;
using test_support::run_task;
using test_support::sorted_contents;
using vesk_inference::Message;

constexpr const char* SCOPE_AGENT = "scope-shop";

// Stores one text without inference, in the default scope since none is given; a count other than
// one means the later lists can't be relied on.
host::Task<void> tell(MemoryManager& manager, std::string user, std::string agent, std::string text) {
  const auto added = co_await manager.add({.user_id = std::move(user),
                                           .agent_id = std::move(agent),
                                           .messages = std::vector<Message>{Message::user(std::move(text))},
                                           .infer = false});
  EXPECT_EQ(added.size(), 1u);
}

host::Task<void> agent_alone_scenario(MemoryManager& manager) {
  co_await tell(manager, "scope-alice", SCOPE_AGENT, "alice drinks green tea");
  co_await tell(manager, "scope-bob", SCOPE_AGENT, "bob drinks green tea too");
  // Carol's text fits the query as well as the other two do, so it has to be the agent id that
  // keeps her out of the results.
  co_await tell(manager, "scope-carol", "scope-other-agent", "carol drinks green tea as well");

  // A threshold of 0.0 and room for 10 rows against 3 stored keep the score and the limit from
  // hiding a row that crossed over from another agent.
  const auto found = co_await manager.search(
      {.query = "green tea", .agent_id = SCOPE_AGENT, .threshold = 0.0, .top_k = 10});
  EXPECT_EQ(sorted_contents(found), (std::vector<std::string>{"alice drinks green tea", "bob drinks green tea too"}));

  EXPECT_EQ(sorted_contents(co_await manager.list_memories({.agent_id = SCOPE_AGENT})),
            (std::vector<std::string>{"alice drinks green tea", "bob drinks green tea too"}));

  // With neither a user nor memory ids, this deletes the rows of both users of the agent and
  // answers them, so it has to come after the search and the list above.
  const auto deleted = co_await manager.delete_({.agent_id = SCOPE_AGENT});
  EXPECT_EQ(sorted_contents(deleted), (std::vector<std::string>{"alice drinks green tea", "bob drinks green tea too"}));
  EXPECT_EQ(sorted_contents(co_await manager.list_memories({.agent_id = SCOPE_AGENT})), std::vector<std::string>{});
  // Carol's row is read back under her own user and agent, to show that the delete stopped at the
  // agent it was given.
  EXPECT_EQ(sorted_contents(co_await manager.list_memories({.user_id = "scope-carol", .agent_id = "scope-other-agent"})),
            std::vector<std::string>{"carol drinks green tea as well"});
  co_await manager.aclose();
}

class AgentAloneCaller : public ::testing::TestWithParam<OwnerRoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

TEST_P(AgentAloneCaller, ReachesEveryUserOfThatAgentAndNoOtherAgent) {
  // Declared before the manager so that it is destroyed after it.
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(agent_alone_scenario(manager));
}

// The roads are picked by position, so reordering `OWNER_ROADS` would change which stores are
// covered here.
INSTANTIATE_TEST_SUITE_P(EngineRoads, AgentAloneCaller,
                         ::testing::Values(test_support::OWNER_ROADS[0], test_support::OWNER_ROADS[1]),
                         [](const ::testing::TestParamInfo<OwnerRoadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace memory_manager_agent_scope_test
}  // namespace vesk_memory
