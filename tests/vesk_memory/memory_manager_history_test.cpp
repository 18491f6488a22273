// A memory's history on every road (support/owner_roads.hpp): where the library keeps it (the
// in-process engine over either store) its owner reads the memory's changes oldest first,
// through MemoryManager and through the memory client alike, and anyone else reads nothing,
// with a warning; over a memory service, which keeps its history itself, the manager says so.
#include <gtest/gtest.h>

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
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_history_test {
namespace {

using clients::HistoryArgs;
using clients::MemoryChange;
using test_support::LogCapture;
using test_support::OwnerRoad;
using test_support::OwnerRoadKind;
using test_support::run_task;
using vesk_core::LogLevel;

// Both ids are also spelled out inside the warning text that read_each_history expects for an
// unknown memory, so a change here has to be made there too.
constexpr const char* HISTORY_USER = "history-user";
constexpr const char* HISTORY_AGENT = "history-agent";

// GoogleTest appends this to each instance's name, so a road's name has to be unique and made of
// letters, digits and underscores.
std::string history_road_name(const ::testing::TestParamInfo<test_support::OwnerRoadCase>& info) {
  return info.param.name;
}

// Picks the expectation for a road: true runs read_each_history, false runs
// refuse_history_over_a_service. A road kind not listed here is expected to refuse.
bool keeps_history(OwnerRoadKind kind) {
  return kind == OwnerRoadKind::engine_memory_store || kind == OwnerRoadKind::engine_elasticsearch;
}

// A change as the test compares it: event, text before, text after.
struct SeenChange {
  std::string event;
  std::optional<std::string> old_memory;
  std::optional<std::string> new_memory;

  // Lets whole vectors be compared in order. An absent text equals only another absent text, not
  // an empty string.
  bool operator==(const SeenChange&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in SeenChange's namespace.
// The first change of the test's memory prints as ADD(null -> drinks tea).
void PrintTo(const SeenChange& change, std::ostream* out) {
  *out << change.event << "(" << change.old_memory.value_or("null") << " -> " << change.new_memory.value_or("null")
       << ")";
}

// Checks the fields whose exact values the test cannot predict, the change's id and time, for
// presence only, and keeps the rest for comparison. The order of the input is kept, which is what
// lets the caller check oldest first.
std::vector<SeenChange> seen(const std::vector<MemoryChange>& changes, const std::string& memory_id) {
  std::vector<SeenChange> out;
  for (const MemoryChange& change : changes) {
    EXPECT_EQ(change.memory_id, memory_id);
    EXPECT_FALSE(change.id.empty());
    EXPECT_TRUE(change.created_at.has_value());
    out.push_back({change.event, change.old_memory, change.new_memory});
  }
  return out;
}

// The warnings of a history that showed nothing, whichever logger wrote them.
std::vector<std::string> not_found_warnings(const LogCapture& logs) {
  std::vector<std::string> found;
  for (const std::string& text : logs.texts(LogLevel::warning))
    if (text.rfind("memory_history_not_found ", 0) == 0) found.push_back(text);
  return found;
}

// Who asks for the memory's history, and whether they are its owner.
struct Asker {
  const char* name;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  bool owner;
};

// The padded user id, " history-user\n", must still count as the owner's. The mirrored row swaps
// the two ids, so it fails if user and agent are ever matched without regard to which is which.
const Asker ASKERS[] = {
    {"the owner", HISTORY_USER, HISTORY_AGENT, true},
    {"the owner's user alone", HISTORY_USER, std::nullopt, true},
    {"the owner with padded ids", std::string(" ") + HISTORY_USER + "\n", HISTORY_AGENT, true},
    {"another user of the same agent", "someone-else", HISTORY_AGENT, false},
    {"the mirrored owner", HISTORY_AGENT, HISTORY_USER, false},
};

// One memory is taken through add, update, reads by each asker, then delete, and the steps depend
// on that order. Checks are EXPECT rather than ASSERT because ASSERT expands to a plain return,
// which a coroutine cannot contain.
host::Task<void> read_each_history(MemoryManager& manager) {
  clients::AddArgs add{.user_id = HISTORY_USER,
                       .agent_id = HISTORY_AGENT,
                       .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("drinks tea")},
                       .metadata = host::Json{{"topic", "drinks"}},
                       .infer = false};
  const std::vector<vesk_core::Chunk> added = co_await manager.add(std::move(add));
  EXPECT_EQ(added.size(), 1u);
  // EXPECT does not stop the test, and front() on an empty vector is undefined.
  if (added.empty()) co_return;
  const std::string memory_id = added.front().id;
  clients::UpdateArgs update{.memory_id = memory_id,
                             .new_content = "drinks green tea",
                             .user_id = HISTORY_USER,
                             .agent_id = HISTORY_AGENT};
  EXPECT_TRUE((co_await manager.update(std::move(update))).has_value());

  // The add has no text before it, and the update's old text is the add's new text. Since vectors
  // compare by position, this also pins the order.
  const std::vector<SeenChange> expected{{"ADD", std::nullopt, "drinks tea"},
                                         {"UPDATE", "drinks tea", "drinks green tea"}};
  auto* client = dynamic_cast<clients::KeepsMemoryHistory*>(manager.memory_client().get());
  EXPECT_NE(client, nullptr);
  for (const Asker& asker : ASKERS) {
    SCOPED_TRACE(asker.name);
    // A fresh capture for each asker keeps one asker's warnings out of the next one's count.
    LogCapture logs;
    HistoryArgs through_manager{.memory_id = memory_id, .user_id = asker.user_id, .agent_id = asker.agent_id};
    const std::vector<MemoryChange> from_manager = co_await manager.history(std::move(through_manager));
    // The arguments are built a second time because the first set was moved into the manager's
    // call.
    HistoryArgs direct{.memory_id = memory_id, .user_id = asker.user_id, .agent_id = asker.agent_id};
    std::vector<MemoryChange> from_client;
    if (client != nullptr) from_client = co_await client->history(std::move(direct));
    EXPECT_EQ(from_manager, from_client);
    if (asker.owner) {
      EXPECT_EQ(seen(from_manager, memory_id), expected);
      EXPECT_TRUE(not_found_warnings(logs).empty());
    } else {
      EXPECT_TRUE(from_manager.empty());
      EXPECT_EQ(not_found_warnings(logs).size(), 2u);  // one a call
    }
  }

  // An unknown id, and the memory once deleted (its row no longer shows whose it was).
  {
    LogCapture logs;
    HistoryArgs unknown{.memory_id = "no-such-memory", .user_id = HISTORY_USER, .agent_id = HISTORY_AGENT};
    EXPECT_TRUE((co_await manager.history(std::move(unknown))).empty());
    // Comparing the whole vector also requires that exactly one such warning was written.
    EXPECT_EQ(not_found_warnings(logs),
              std::vector<std::string>{"memory_history_not_found memory_id=no-such-memory user_id=history-user agent_id=history-agent "
              "scopes={'USER', 'ASSISTANT'} cause=no memory with this id in the owner's scopes (another owner's, "
              "deleted, or never stored), so no history is shown"});
  }
  clients::DeleteArgs remove{.memory_ids = std::vector<std::string>{memory_id},
                             .user_id = HISTORY_USER,
                             .agent_id = HISTORY_AGENT};
  // One deleted row proves that the delete took effect, so the empty history below comes from the
  // deletion. The same owner read two changes earlier.
  EXPECT_EQ((co_await manager.delete_(std::move(remove))).size(), 1u);
  HistoryArgs after_delete{.memory_id = memory_id, .user_id = HISTORY_USER, .agent_id = HISTORY_AGENT};
  EXPECT_TRUE((co_await manager.history(std::move(after_delete))).empty());
  co_await manager.aclose();
}

host::Task<void> refuse_history_over_a_service(MemoryManager& manager) {
  // Stays empty if the call does not throw, and then the message comparison below fails.
  std::optional<std::string> refused;
  try {
    HistoryArgs args{.memory_id = "m1", .user_id = HISTORY_USER, .agent_id = HISTORY_AGENT};
    (void)co_await manager.history(std::move(args));
  } catch (const MemoryOperationError& e) {
    refused = e.message();
    // The empty default turns a missing cause into a failed comparison.
    EXPECT_EQ(e.debug_info().value("cause", ""), "road_keeps_no_history");
  }
  EXPECT_EQ(refused,
            "history is kept by the in-process memory engine only (the embedded or the Elasticsearch store); this "
            "manager's memories are kept by a memory service, which keeps their history itself");
  // The counterpart of the check in read_each_history: here the client must not offer the history
  // interface at all.
  EXPECT_EQ(dynamic_cast<clients::KeepsMemoryHistory*>(manager.memory_client().get()), nullptr);
  co_await manager.aclose();
}

host::Task<void> refuse_unusable_memory_id(MemoryManager& manager) {
  std::optional<std::string> refused;
  try {
    // The byte 0xFF can never appear in valid UTF-8.
    HistoryArgs args{.memory_id = "bad\xff", .user_id = HISTORY_USER, .agent_id = HISTORY_AGENT};
    (void)co_await manager.history(std::move(args));
  } catch (const MemoryInputError& e) {
    refused = e.message();
  }
  EXPECT_EQ(refused, "memory_id is not valid UTF-8");
  co_await manager.aclose();
}

class ManagerHistory : public ::testing::TestWithParam<test_support::OwnerRoadCase> {
 protected:
  // As a fixture member it is set up before the test body and outlives the road and manager
  // created there.
  test_support::LoopbackManagerEnv env;
};

TEST_P(ManagerHistory, TheOwnerReadsTheChangesOldestFirstAndNoOneElseReadsAny) {
  OwnerRoad road(GetParam().kind);
  // Declared after the road, so the manager is destroyed first.
  MemoryManager manager(road.options());
  if (keeps_history(GetParam().kind)) {
    run_task(read_each_history(manager));
  } else {
    run_task(refuse_history_over_a_service(manager));
  }
}

// A memory id the identifier rule refuses is refused on every road, before the road is asked.
TEST_P(ManagerHistory, AnUnusableMemoryIdIsRefusedNamingIt) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  // No branch on keeps_history here: the roads that refuse history must also give the id error,
  // not their own refusal.
  run_task(refuse_unusable_memory_id(manager));
}

// Each road in OWNER_ROADS runs both tests above, with a new fixture each time.
INSTANTIATE_TEST_SUITE_P(Roads, ManagerHistory, ::testing::ValuesIn(test_support::OWNER_ROADS), history_road_name);

}  // namespace
}  // namespace memory_manager_history_test
}  // namespace vesk_memory
