// Moving a store to another embedder (memory_maintenance::reembed_memory_store): every memory
// keeps its id, text, owners, metadata, creation and update times and history, the new store
// records the new embedder, and a search of each stored text finds its memory first. A move
// stopped half way is run again and goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/embedder_roads.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_maintenance/store/reembed.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace store_reembed_test {
namespace {

using host::Json;
using test_support::EngineRoadServers;
using test_support::ScriptedEMInvoker;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* AGENT = "concierge";
constexpr const char* TARGET_COLLECTION = "memories_reembedded";

struct Memory {
  const char* user;
  const char* text;
};
// The first entry must stay one of alice's, because write_then_close updates the first memory
// added under her name. The first letter of each text also picks the topic metadata, A giving a
// and anything else b, so the two users' rows carry different metadata through the move.
const Memory MEMORIES[] = {{"alice", "Alice drinks green tea every morning"},
                           {"alice", "Alice plays chess on sundays"},
                           {"alice", "Alice keeps bees in the garden"},
                           {"bob", "Bob repairs old bicycles"},
                           {"bob", "Bob sings in a choir"}};
// Must name each user found in MEMORIES: memories are listed per user, so one left out here would
// make the collected map smaller than MEMORIES and fail the size check.
constexpr const char* USERS[] = {"alice", "bob"};

struct Store {
  const char* name;
  const char* provider;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Store.
// Without it a failing case would print the struct's bytes and not its name.
void PrintTo(const Store& store, std::ostream* out) { *out << store.name; }
const Store STORES[] = {{"EmbeddedInFile", "memory"}, {"Elasticsearch", "elasticsearch"}};

// Raised by the observer where a kill would stop the move.
struct MoveStopped : std::runtime_error {
  MoveStopped() : std::runtime_error("stopped") {}
};

// Everything a memory is, as the manager answers it: its row and its history.
struct Kept {
  std::string user;
  Chunk row;
  std::vector<clients::MemoryChange> history;
};

host::Task<std::map<std::string, Kept>> everything_then_close(MemoryManager& manager) {
  std::map<std::string, Kept> kept;
  for (const char* user : USERS) {
    for (Chunk row : co_await manager.list_memories({.user_id = user, .agent_id = AGENT})) {
      // A score belongs to an answer and not to the stored memory, so it is cleared to let rows
      // read before and after the move be compared whole.
      row.score.reset();
      std::vector<clients::MemoryChange> history =
          co_await manager.history({.memory_id = row.id, .user_id = user, .agent_id = AGENT});
      // The id is copied out first because row is moved from in the next call, where the order in
      // which arguments are evaluated is not fixed.
      const std::string id = row.id;
      kept.emplace(id, Kept{user, std::move(row), std::move(history)});
    }
  }
  co_await manager.aclose();
  co_return kept;
}

host::Task<void> write_then_close(MemoryManager& manager) {
  std::optional<std::string> first_id;
  for (const Memory& memory : MEMORIES) {
    const std::vector<Chunk> added = co_await manager.add({.user_id = memory.user,
                                                           .agent_id = AGENT,
                                                           .messages = std::vector<Message>{Message::user(memory.text)},
                                                           .metadata = Json{{"topic", memory.text[0] == 'A' ? "a" : "b"}},
                                                           .infer = false});
    // Keeps the first id answered, which is that of the first MEMORIES entry when its add answers
    // a row; the update below depends on it.
    if (!first_id && !added.empty()) first_id = added[0].id;
  }
  // One memory changed: its history holds two rows.
  (void)co_await manager.update({.memory_id = *first_id,
                                 .new_content = "Alice drinks green tea every morning and evening",
                                 .user_id = "alice",
                                 .agent_id = AGENT});
  co_await manager.aclose();
}

// The first memory a search of each stored text finds, by text.
host::Task<std::map<std::string, std::string>> first_found_then_close(MemoryManager& manager,
                                                                       std::map<std::string, Kept> stored) {
  std::map<std::string, std::string> found;
  for (const auto& [id, kept] : stored) {
    const std::vector<Chunk> rows = co_await manager.search({.query = kept.row.content.value_or(""),
                                                             .user_id = kept.user,
                                                             .agent_id = AGENT,
                                                             .threshold = 0.0});
    // An empty answer becomes an empty string, which matches no stored id, so the caller's
    // comparison fails for that text without a separate check.
    found[id] = rows.empty() ? "" : rows[0].id;
  }
  co_await manager.aclose();
  co_return found;
}

class StoreReembed : public ::testing::TestWithParam<Store> {
 protected:
  bool elasticsearch() const { return std::string(GetParam().provider) == "elasticsearch"; }

  builder::MemoryManagerConfig source_config() {
    return test_support::embedder_road_config(
        servers, GetParam().provider, std::make_shared<ScriptedEMInvoker>("embed-a"),
        {.memory_store_path = elasticsearch() ? std::nullopt : std::optional(source_file.string()),
         .history_db_path = history.string()});
  }

  // Model and turn are parameters so that the test can open one target with the new embedder and
  // later with the old one. For Elasticsearch the file path is left out, and the collection name
  // is what separates target from source.
  builder::MemoryManagerConfig target_config(std::size_t turn, const char* model) {
    return test_support::embedder_road_config(
        servers, GetParam().provider, std::make_shared<ScriptedEMInvoker>(model, turn),
        {.memory_store_path = elasticsearch() ? std::nullopt : std::optional(target_file.string()),
         .history_db_path = history.string(),
         .collection = TARGET_COLLECTION});
  }

  test_support::LoopbackManagerEnv env;
  EngineRoadServers servers;
  test_support::TempDir dir;
  std::filesystem::path source_file = dir.path() / "memories.db";
  std::filesystem::path target_file = dir.path() / "memories-reembedded.db";
  std::filesystem::path history = dir.path() / "history.db";
};

TEST_P(StoreReembed, AMovedStoreKeepsEveryMemoryAndItsHistoryAndFindsEachByItsText) {
  {
    MemoryManager writer({.config = source_config()});
    run_task(write_then_close(writer));
  }
  std::map<std::string, Kept> before;
  {
    MemoryManager reader({.config = source_config()});
    before = run_task(everything_then_close(reader));
  }
  ASSERT_EQ(before.size(), std::size(MEMORIES));
  // Five adds give one history row each and the update gives a sixth. Checking this before the
  // move ensures that the later history comparison is not between empty lists.
  std::size_t history_rows = 0;
  for (const auto& [id, kept] : before) history_rows += kept.history.size();
  ASSERT_EQ(history_rows, std::size(MEMORIES) + 1);  // every add, and the one update

  {
    // Stopped after its first batch, as a kill would stop it; then run again.
    MemoryManager target({.config = target_config(3, "embed-b")});
    // Throws the first time the move reports, and the exception passes out through run_task. With
    // batches of 2, that leaves two of the five rows in the target.
    auto stop = [](const mem0::ReembedReport&) { throw MoveStopped(); };
    EXPECT_THROW(run_task(memory_maintenance::reembed_memory_store(source_config(), target.memory_client(), stop, 2)),
                 MoveStopped);
    const mem0::ReembedReport report =
        run_task(memory_maintenance::reembed_memory_store(source_config(), target.memory_client(), {}, 2));
    // The second run finds the two rows from the stopped one and copies the rest: 3 + 2 = 5. Had
    // it started over, copied would be 5 and already_present 0.
    EXPECT_EQ(report, (mem0::ReembedReport{.copied = 3, .already_present = 2, .total = 5}));
    run_task(target.aclose());
  }

  std::map<std::string, Kept> after;
  {
    MemoryManager moved({.config = target_config(3, "embed-b")});
    after = run_task(everything_then_close(moved));
  }
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [id, kept] : before) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(after.contains(id));
    EXPECT_EQ(after.at(id).row, kept.row);
    EXPECT_EQ(after.at(id).history, kept.history);
  }

  {
    MemoryManager moved({.config = target_config(3, "embed-b")});
    const std::map<std::string, std::string> found = run_task(first_found_then_close(moved, after));
    for (const auto& [id, first] : found) EXPECT_EQ(first, id) << after.at(id).row.content.value_or("");
  }
  // The moved store is the new embedder's: the old one is refused on it.
  MemoryManager old_embedder({.config = target_config(0, "embed-a")});
  EXPECT_THROW(run_task(old_embedder.search({.query = "tea", .user_id = "alice", .agent_id = AGENT})),
               MemoryConfigurationError);
  run_task(old_embedder.aclose());
}

// The returned text becomes part of the test's name, where GoogleTest accepts only letters, digits
// and underscores, so a new STORES entry needs a unique name that keeps to them.
INSTANTIATE_TEST_SUITE_P(Stores, StoreReembed, ::testing::ValuesIn(STORES),
                         [](const ::testing::TestParamInfo<Store>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace store_reembed_test
}  // namespace vesk_memory
