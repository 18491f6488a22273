// Warnings a host can trust: a self-hosted memory service's normal path logs none (a manager's
// first operation included), and a key that cannot be sent, one with a trailing newline as a
// file or variable often keeps it, is named so in the cause line, not by its class alone.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/task.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/memory_server.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_cause_words_test {
namespace {

using test_support::LogCapture;
using test_support::run_task;
using vesk_core::LogLevel;

host::Task<std::size_t> add_and_search(MemoryManager& manager) {
  clients::AddArgs add{.user_id = "words-user",
                       .agent_id = "words-agent",
                       .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("words-user likes tea")},
                       .infer = false};
  (void)co_await manager.add(std::move(add));
  clients::SearchArgs search{.query = "tea", .user_id = "words-user", .agent_id = "words-agent"};
  const std::size_t found = (co_await manager.search(std::move(search))).size();
  co_await manager.aclose();
  co_return found;
}

TEST(ManagerCauseWords, ASelfHostedServicesNormalPathLogsNoWarning) {
  test_support::LoopbackManagerEnv env;
  test_support::MemoryServer server({.api_key = "server-key"});
  LogCapture logs;
  MemoryManager manager({.api_key = "server-key", .host = server.host()});
  EXPECT_EQ(run_task(add_and_search(manager)), 1u);
  EXPECT_EQ(logs.texts(LogLevel::warning), std::vector<std::string>{});
}

// A host's whole ordinary lifecycle of one owner's memories, on every road: nothing in it is
// worth a warning, so none is written (a warning on a normal path teaches users to ignore them).
host::Task<void> ordinary_lifecycle(MemoryManager& manager) {
  using vesk_inference::Message;
  const std::set<MemoryScope> both{MemoryScope::USER, MemoryScope::ASSISTANT};
  const std::vector<vesk_core::Chunk> added =
      co_await manager.add({.user_id = "quiet-user",
                            .agent_id = "quiet-agent",
                            .messages = std::vector<Message>{Message::user("quiet-user likes green tea"),
                                                             Message::assistant("noted: green tea")},
                            .scopes = both,
                            .metadata = host::Json{{"topic", "drinks"}},
                            .infer = false});
  // A memory service decides itself which messages each lane keeps: how many rows is its own.
  EXPECT_FALSE(added.empty());
  if (added.empty()) co_return;
  EXPECT_FALSE((co_await manager.search(
                    {.query = "green tea", .user_id = "quiet-user", .agent_id = "quiet-agent", .scopes = both}))
                   .empty());
  EXPECT_EQ((co_await manager.list_memories({.user_id = "quiet-user", .agent_id = "quiet-agent", .scopes = both})).size(),
            added.size());
  EXPECT_TRUE((co_await manager.update({.memory_id = added[0].id,
                                        .new_content = "quiet-user likes oolong",
                                        .user_id = "quiet-user",
                                        .agent_id = "quiet-agent",
                                        .scopes = both}))
                  .has_value());
  EXPECT_EQ((co_await manager.delete_({.memory_ids = std::vector<std::string>{added[0].id},
                                       .user_id = "quiet-user",
                                       .agent_id = "quiet-agent",
                                       .scopes = both}))
                .size(),
            1u);
  EXPECT_EQ((co_await manager.delete_({.user_id = "quiet-user", .agent_id = "quiet-agent", .scopes = both})).size(),
            added.size() - 1);
  co_await manager.aclose();
}

class OrdinaryLifecycle : public ::testing::TestWithParam<test_support::OwnerRoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

TEST_P(OrdinaryLifecycle, LogsNoWarning) {
  test_support::OwnerRoad road(GetParam().kind);
  LogCapture logs;
  MemoryManager manager(road.options());
  run_task(ordinary_lifecycle(manager));
  EXPECT_EQ(logs.texts(LogLevel::warning), std::vector<std::string>{});
  EXPECT_EQ(logs.texts(LogLevel::error), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Roads, OrdinaryLifecycle, ::testing::ValuesIn(test_support::OWNER_ROADS),
                         [](const ::testing::TestParamInfo<test_support::OwnerRoadCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ManagerCauseWords, AKeyWithATrailingNewlineIsNamedInTheCauseLine) {
  test_support::LoopbackManagerEnv env;
  test_support::MemoryServer server({.api_key = "server-key"});
  LogCapture logs;
  MemoryManager manager({.api_key = "server-key\n", .host = server.host()});
  EXPECT_EQ(run_task(add_and_search(manager)), 0u);
  std::vector<std::string> causes;
  for (const std::string& text : logs.texts(LogLevel::warning))
    if (text.rfind("memory_operation_failure_cause ", 0) == 0) causes.push_back(text);
  ASSERT_FALSE(causes.empty());
  for (const std::string& cause : causes) {
    EXPECT_NE(cause.find("error_type=ValueError"), std::string::npos) << cause;
    EXPECT_NE(cause.find("': it holds a line break or a NUL byte (an API key with a trailing newline?)"),
              std::string::npos)
        << cause;
    EXPECT_EQ(cause.find("server-key"), std::string::npos) << cause;
  }
}

}  // namespace
}  // namespace memory_manager_cause_words_test
}  // namespace vesk_memory
