// Answers that used to be silent, on every road (support/owner_roads.hpp): an add whose messages
// hold no text and a delete none of whose ids names a memory keep their empty answers, each
// with one warning saying what happened, and the store unchanged; a blank query is refused
// naming it also when the memory client is called directly. A write that does something logs
// neither line.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/task.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_silent_answers_test {
namespace {

using test_support::LogCapture;
using test_support::OwnerRoad;
using test_support::OwnerRoadKind;
using test_support::run_task;
using test_support::sorted_contents;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using vesk_inference::Message;

constexpr const char* SILENT_USER = "silent-user";
constexpr const char* SILENT_AGENT = "silent-agent";

std::string silent_road_name(const ::testing::TestParamInfo<test_support::OwnerRoadCase>& info) {
  return info.param.name;
}

// The warnings that start with `prefix`, whichever logger wrote them.
std::vector<std::string> warnings_starting(const LogCapture& logs, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& text : logs.texts(LogLevel::warning))
    if (text.rfind(prefix, 0) == 0) found.push_back(text);
  return found;
}

host::Task<std::vector<std::string>> listed(MemoryManager& manager) {
  clients::ListMemoriesArgs args{.user_id = SILENT_USER, .agent_id = SILENT_AGENT};
  co_return sorted_contents(co_await manager.list_memories(std::move(args)));
}

host::Task<std::vector<Chunk>> add_messages(MemoryManager& manager, std::vector<Message> messages) {
  clients::AddArgs args{.user_id = SILENT_USER, .agent_id = SILENT_AGENT, .messages = std::move(messages), .infer = false};
  co_return co_await manager.add(std::move(args));
}

host::Task<std::vector<Chunk>> delete_ids(MemoryManager& manager, std::vector<std::string> ids) {
  clients::DeleteArgs args{.memory_ids = std::move(ids), .user_id = SILENT_USER, .agent_id = SILENT_AGENT};
  co_return co_await manager.delete_(std::move(args));
}

const std::string EMPTY_ADD_CAUSE = " cause=no message holds any text, so nothing is stored";
const std::string NONE_FOUND_CAUSE =
    " cause=none of the memory_ids names a memory of the owner's scopes, so nothing is deleted";

// One mistake, the one warning it gets, and whether the answer is empty.
struct SilentCase {
  std::string name;
  std::function<host::Task<std::vector<Chunk>>(MemoryManager&)> request;
  std::string warning;
};

std::vector<SilentCase> silent_cases() {
  return {
      {"an add of one empty message", [](MemoryManager& m) { return add_messages(m, {Message::user("")}); },
       "memory_add_empty_messages message_count=1" + EMPTY_ADD_CAUSE},
      {"an add of two empty messages",
       [](MemoryManager& m) { return add_messages(m, {Message::user(""), Message::assistant("")}); },
       "memory_add_empty_messages message_count=2" + EMPTY_ADD_CAUSE},
      {"an add of no message", [](MemoryManager& m) { return add_messages(m, {}); },
       "memory_add_empty_messages message_count=0" + EMPTY_ADD_CAUSE},
      {"a delete of an id nobody has", [](MemoryManager& m) { return delete_ids(m, {"no-such-memory"}); },
       "memory_delete_none_found memory_count=1" + NONE_FOUND_CAUSE},
      {"a delete of two ids nobody has", [](MemoryManager& m) { return delete_ids(m, {"nope-1", "nope-2"}); },
       "memory_delete_none_found memory_count=2" + NONE_FOUND_CAUSE},
  };
}

host::Task<void> each_mistake_is_said(MemoryManager& manager, bool stores_only_text) {
  EXPECT_EQ((co_await add_messages(manager, {Message::user("silent-user drinks tea")})).size(), 1u);
  const std::vector<std::string> before = co_await listed(manager);
  for (const SilentCase& c : silent_cases()) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const std::vector<Chunk> answer = co_await c.request(manager);
    const std::string prefix = c.warning.substr(0, c.warning.find(' ') + 1);
    EXPECT_EQ(warnings_starting(logs, prefix), std::vector<std::string>{c.warning});
    // A service that stores whatever it is sent (the hosted platform's stand-in) may answer its
    // own rows for an empty message; everywhere else the answer and the store stay as they were.
    if (!stores_only_text) continue;
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(co_await listed(manager), before);
  }

  // A write that does something says neither.
  LogCapture logs;
  const std::vector<Chunk> added = co_await add_messages(manager, {Message::user(""), Message::user("plays chess")});
  if (stores_only_text) EXPECT_EQ(added.size(), 1u);
  if (!added.empty()) EXPECT_EQ((co_await delete_ids(manager, {added.front().id, "no-such-memory"})).size(), 1u);
  EXPECT_TRUE(warnings_starting(logs, "memory_add_empty_messages ").empty());
  EXPECT_TRUE(warnings_starting(logs, "memory_delete_none_found ").empty());
  co_await manager.aclose();
}

host::Task<void> blank_query_refused_by_the_client(MemoryManager& manager) {
  std::optional<std::string> refused;
  try {
    clients::SearchArgs args{.query = "\n", .user_id = SILENT_USER, .agent_id = SILENT_AGENT};
    (void)co_await manager.memory_client()->search(std::move(args));
  } catch (const MemoryInputError& e) {
    refused = e.message();
    EXPECT_EQ(e.debug_info().value("argument", ""), "query");
  }
  EXPECT_EQ(refused, "query must not be blank");
  co_await manager.aclose();
}

class ManagerSilentAnswers : public ::testing::TestWithParam<test_support::OwnerRoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

TEST_P(ManagerSilentAnswers, EachEmptyAnswerSaysWhyAndChangesNothing) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(each_mistake_is_said(manager, GetParam().kind != OwnerRoadKind::http_hosted_platform));
}

TEST_P(ManagerSilentAnswers, ABlankQueryIsRefusedByAMemoryClientCalledDirectly) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(blank_query_refused_by_the_client(manager));
}

INSTANTIATE_TEST_SUITE_P(Roads, ManagerSilentAnswers, ::testing::ValuesIn(test_support::OWNER_ROADS),
                         silent_road_name);

}  // namespace
}  // namespace memory_manager_silent_answers_test
}  // namespace vesk_memory
