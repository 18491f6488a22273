// Exchanges stored at one instant (a coarse or fixed clock) come back in the order they were
// written, on both SQL backends: the reply of the last exchange is the newest message.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.hpp"

namespace chat_same_instant_test {
namespace {

using namespace chat_test;
using test_support::run_task;
using Texts = std::vector<std::string>;

// One stored exchange: ids "u<n>"/"a<n>", texts "user <n>"/"assistant <n>".
struct Exchange {
  std::string n;
  std::optional<std::string> parent_id;
};

struct Case {
  const char* name;
  std::vector<Exchange> exchanges;
  std::int64_t pair_limit;
  Texts expected;
};

const Case CASES[] = {
    {"one exchange", {{"1"}}, 5, {"user 1", "assistant 1"}},
    {"a chain, whole", {{"1"}, {"2", "a1"}, {"3", "a2"}}, 5,
     {"user 1", "assistant 1", "user 2", "assistant 2", "user 3", "assistant 3"}},
    {"a chain, last pair only", {{"1"}, {"2", "a1"}, {"3", "a2"}}, 1, {"user 3", "assistant 3"}},
    // A second answer to the first reply, written last, is the branch that comes back.
    {"the branch written last", {{"1"}, {"2", "a1"}, {"3", "a1"}}, 5,
     {"user 1", "assistant 1", "user 3", "assistant 3"}},
};

class ChatSameInstant : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!chat.store) GTEST_SKIP() << chat.skip_reason;
  }

  ChatStore chat{GetParam()};
};

TEST_P(ChatSameInstant, TheLastWrittenMessageStartsTheBranch) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const std::string conversation = std::string("c-") + c.name;
    auto manager = chat.manager({.clock = std::make_shared<host::FixedClock>(T0)});
    for (const Exchange& e : c.exchanges) {
      run_task(manager->store({.conversation_id = conversation,
                               .organization_id = "o1",
                               .user_message = "user " + e.n,
                               .assistant_message = "assistant " + e.n,
                               .user_message_id = conversation + "/u" + e.n,
                               .assistant_message_id = conversation + "/a" + e.n,
                               .parent_id = e.parent_id ? std::optional(conversation + "/" + *e.parent_id)
                                                        : std::nullopt}));
    }
    EXPECT_EQ(texts(run_task(manager->retrieve(
                  {.conversation_id = conversation, .organization_id = "o1", .pair_limit = c.pair_limit}))),
              c.expected);
  }
}

TEST_P(ChatSameInstant, RowsStoredBeforeTheNumberingKeepTheirOrder) {
  // A database that held messages before the numbering was added: the migration numbers them
  // in the order the table holds them, and rows written afterwards come after them.
  ChatStore legacy(GetParam(), /*with_index=*/false, /*numbered=*/false);
  ASSERT_TRUE(legacy.store);
  auto manager = legacy.manager({.clock = std::make_shared<host::FixedClock>(T0)});
  const auto legacy_row = [&](const std::string& id, const std::string& role, const std::string& parent) {
    // Written without the numbering column, as the table was then.
    legacy.put({.id = id, .role = role, .content = id, .parent_id = parent});
  };
  legacy_row("u1", "user", "c1");
  legacy_row("a1", "assistant", "u1");
  legacy.store->execute_script(read_migration("003_messages_insertion_order." + GetParam() + ".sql"));
  run_task(manager->store({.conversation_id = "c1", .organization_id = "o1", .user_message = "u2",
                           .assistant_message = "a2", .user_message_id = "u2", .assistant_message_id = "a2",
                           .parent_id = "a1"}));
  EXPECT_EQ(texts(run_task(manager->retrieve({.conversation_id = "c1", .organization_id = "o1"}))),
            (Texts{"u1", "a1", "u2", "a2"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, ChatSameInstant, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace chat_same_instant_test
