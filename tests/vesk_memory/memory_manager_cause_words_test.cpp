// Warnings a host can trust: a self-hosted memory service's normal path logs none (a manager's
// first operation included), and a key that cannot be sent, one with a trailing newline as a
// file or variable often keeps it, is named so in the cause line, not by its class alone.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/task.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/memory_server.hpp"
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
