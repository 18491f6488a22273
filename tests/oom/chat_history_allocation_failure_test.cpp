// Storing and reading chat history over SQLite with one allocation failing at a time: each call
// ends, raises std::bad_alloc to its caller, and leaves the conversation holding either what it
// held or the whole new exchange; the same manager stores the exchange again afterwards, and a
// new manager reads the same branch.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chat_history/chat_fixture.hpp"
#include "host/task.hpp"
#include "oom/allocation_sweep.hpp"
#include "support/run_task.hpp"

namespace chat_test {
namespace chat_history_allocation_failure_test {
namespace {

using test_support::run_task;
using Texts = std::vector<std::string>;

const Texts FIRST = {"I love green tea", "Green tea, noted"};
const Texts BOTH = {"I love green tea", "Green tea, noted", "My dog is called Rex", "Nice name for a dog"};

ChatHistoryManager::StoreArgs second_exchange() {
  return {.conversation_id = "c1",
          .organization_id = "o1",
          .user_message = "My dog is called Rex",
          .assistant_message = "Nice name for a dog",
          .user_message_id = "u2",
          .assistant_message_id = "a2",
          .parent_id = "a1",
          .user_metadata = host::Json{{"turn", 2}}};
}

host::Task<Texts> branch(ChatHistoryManager& manager) {
  co_return texts(co_await manager.retrieve({.conversation_id = "c1", .organization_id = "o1"}));
}

struct Case {
  const char* name;
  std::function<host::Task<void>(ChatHistoryManager&)> operation;
  std::vector<Texts> allowed;
};

const Case CASES[] = {
    {"Store", [](ChatHistoryManager& m) { return m.store(second_exchange()); }, {FIRST, BOTH}},
    {"Retrieve", [](ChatHistoryManager& m) -> host::Task<void> { co_await branch(m); }, {FIRST}},
    {"UpdateFeedback",
     [](ChatHistoryManager& m) { return m.update({.conversation_id = "c1", .message_id = "a1", .feedback = "good"}); },
     {FIRST}},
};

void scenario(ChatHistoryManager& manager, const Case& c, oom_test::Point& point) {
  run_task(manager.store({.conversation_id = "c1",
                          .organization_id = "o1",
                          .user_message = FIRST[0],
                          .assistant_message = FIRST[1],
                          .user_message_id = "u1",
                          .assistant_message_id = "a1"}));
  oom_test::run_in_window(point, [&] { return c.operation(manager); });
  const Texts after = run_task(branch(manager));
  EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), after), c.allowed.end())
      << c.name << " at allocation " << point.nth() << " left: " << ::testing::PrintToString(after);
  // Storing under the same ids again completes an exchange whose outcome the failure hid.
  run_task(manager.store(second_exchange()));
  EXPECT_EQ(run_task(branch(manager)), BOTH) << c.name << " at allocation " << point.nth();
}

class ChatHistoryAllocationFailure : public ::testing::TestWithParam<Case> {};

TEST_P(ChatHistoryAllocationFailure, RaisesBadAllocAndKeepsWholeExchanges) {
  const Case& c = GetParam();
  oom_test::sweep(c.name, [&c](oom_test::Point& point) {
    ChatStore chat;
    chat.add_conversation("c1");
    scenario(*chat.manager(), c, point);
    EXPECT_EQ(run_task(branch(*chat.manager())), BOTH) << c.name << " at allocation " << point.nth();
  });
}

INSTANTIATE_TEST_SUITE_P(Operations, ChatHistoryAllocationFailure, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chat_history_allocation_failure_test
}  // namespace chat_test
