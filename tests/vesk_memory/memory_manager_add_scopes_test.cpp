// An add's messages against its scopes, through MemoryManager on every road
// (support/owner_roads.hpp). On the in-process engine each scope keeps the messages of its own
// roles (USER the user's, ASSISTANT the assistant's, both the system turns, which the engine
// reads nothing of): messages no scope keeps are left out with one line naming the scopes, the
// roles left out and the counts, never a message's text; a warning when nothing is kept, at
// info level when some is. A memory service is sent every message in each scope's request and
// decides itself: nothing is left out there, and nothing is said.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "host/task.hpp"
#include "support/engine_roads.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/log_capture.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/enums.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_add_scopes_test {
namespace {

using test_support::LogCapture;
using test_support::LogLine;
using test_support::OwnerRoad;
using test_support::run_task;
using test_support::sorted_contents;
using vesk_core::LogLevel;
using vesk_inference::Message;

constexpr const char* SCOPES_AGENT = "scopes-agent";
constexpr const char* SKIPPED_LINE = "memory_add_messages_skipped";

const std::string CAUSE = " cause=no scope of the add keeps messages of these roles";

struct ScopesCase {
  std::string name;
  std::optional<std::set<MemoryScope>> scopes;
  std::vector<Message> messages;
  std::optional<LogLine> said;      // on the in-process roads
  std::vector<std::string> stored;  // on the in-process roads, sorted
};

std::vector<ScopesCase> scopes_cases() {
  const std::set<MemoryScope> assistant_only{MemoryScope::ASSISTANT};
  const std::set<MemoryScope> both{MemoryScope::USER, MemoryScope::ASSISTANT};
  return {
      {"only the assistant's lines, default scopes",
       std::nullopt,
       {Message::assistant("I can book a table."), Message::assistant("Noted."), Message::assistant("Anything else?")},
       LogLine{LogLevel::warning, "memory_add_messages_skipped scopes={'USER'} skipped_roles=['assistant'] "
                                  "skipped_count=3 kept_count=0" + CAUSE},
       {}},
      {"a system turn beside the assistant's line keeps nothing",
       std::nullopt,
       {Message::system("You are a concierge."), Message::assistant("I can book a table.")},
       LogLine{LogLevel::warning, "memory_add_messages_skipped scopes={'USER'} skipped_roles=['assistant'] "
                                  "skipped_count=1 kept_count=0" + CAUSE},
       {}},
      {"a conversation, default scopes",
       std::nullopt,
       {Message::user("I drink green tea."), Message::assistant("Noted."), Message::user("I play chess."),
        Message::assistant("Good to know.")},
       LogLine{LogLevel::info, "memory_add_messages_skipped scopes={'USER'} skipped_roles=['assistant'] "
                               "skipped_count=2 kept_count=2" + CAUSE},
       {"I drink green tea.", "I play chess."}},
      {"a conversation, the assistant's scope alone",
       assistant_only,
       {Message::user("I drink green tea."), Message::assistant("I can book a table."), Message::user("I play chess.")},
       LogLine{LogLevel::info, "memory_add_messages_skipped scopes={'ASSISTANT'} skipped_roles=['user'] "
                               "skipped_count=2 kept_count=1" + CAUSE},
       {"I can book a table."}},
      {"the user's line, the assistant's scope alone",
       assistant_only,
       {Message::user("I drink green tea.")},
       LogLine{LogLevel::warning, "memory_add_messages_skipped scopes={'ASSISTANT'} skipped_roles=['user'] "
                                  "skipped_count=1 kept_count=0" + CAUSE},
       {}},
      {"a conversation, both scopes",
       both,
       {Message::user("I drink green tea."), Message::assistant("I can book a table.")},
       std::nullopt,
       {"I can book a table.", "I drink green tea."}},
      {"the user's lines and a system turn, default scopes",
       std::nullopt,
       {Message::system("You are a concierge."), Message::user("I drink green tea.")},
       std::nullopt,
       {"I drink green tea."}},
  };
}

// The lines, of any logger, that tell of messages left out.
std::vector<LogLine> skipped_lines(const LogCapture& logs) {
  std::vector<LogLine> found;
  for (const test_support::LogRecord& record : logs.lines())
    if (record.text.find(SKIPPED_LINE) != std::string::npos) found.push_back({record.level, record.text});
  return found;
}

host::Task<void> add_each_conversation(MemoryManager& manager, bool in_process) {
  int owner = 0;
  for (const ScopesCase& c : scopes_cases()) {
    SCOPED_TRACE(c.name);
    // An owner of its own, so each case lists only what it stored.
    const std::string user = "scopes-user-" + std::to_string(++owner);
    LogCapture logs;
    const std::vector<vesk_core::Chunk> added = co_await manager.add(
        {.user_id = user, .agent_id = SCOPES_AGENT, .messages = c.messages, .scopes = c.scopes, .infer = false});
    const std::vector<vesk_core::Chunk> listed = co_await manager.list_memories(
        {.user_id = user, .agent_id = SCOPES_AGENT, .scopes = std::set{MemoryScope::USER, MemoryScope::ASSISTANT}});
    if (in_process) {
      EXPECT_EQ(skipped_lines(logs), c.said ? std::vector<LogLine>{*c.said} : std::vector<LogLine>{});
      // What was said is all that changed: the add stored the messages its scopes keep.
      EXPECT_EQ(sorted_contents(added), c.stored);
      EXPECT_EQ(sorted_contents(listed), c.stored);
    } else {
      // Every message went to the service, which keeps what it keeps: nothing left out to tell of.
      EXPECT_TRUE(skipped_lines(logs).empty()) << ::testing::PrintToString(logs.texts());
    }
    // The line names roles and counts, never a message's words.
    for (const LogLine& line : skipped_lines(logs))
      for (const Message& message : c.messages)
        EXPECT_EQ(line.text.find(std::get<std::string>(message.contents.front())), std::string::npos) << line.text;
  }
  co_await manager.aclose();
}

class ManagerAddScopes : public ::testing::TestWithParam<test_support::OwnerRoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

TEST_P(ManagerAddScopes, MessagesNoScopeKeepsAreNamedByRoleAndCountOnce) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  const bool in_process = GetParam().kind == test_support::OwnerRoadKind::engine_memory_store ||
                          GetParam().kind == test_support::OwnerRoadKind::engine_elasticsearch;
  run_task(add_each_conversation(manager, in_process));
}

INSTANTIATE_TEST_SUITE_P(Roads, ManagerAddScopes, ::testing::ValuesIn(test_support::OWNER_ROADS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_manager_add_scopes_test
}  // namespace vesk_memory
