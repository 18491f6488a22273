// Sixteen managers in one process on one file-backed "memory" store and one history file, each
// on a thread and loop of its own, adding, updating (text and metadata) and deleting at once,
// many of their writes aimed at the same memories. They share one live store, so the outcome is
// that of one serial order: every acknowledged add is stored, every acknowledged text update is
// in its memory's history and every acknowledged metadata key on its memory, a deleted memory
// stays deleted, and each history chains (each row's old text is the text before it, nothing
// after a DELETE). A manager opened afterwards on the same files reads that outcome.
//
// Randomised: the seed is printed; VESK_CONCURRENCY_SEED=<n> repeats a run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/json.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "mem0/memory_store_writer_child.hpp"
#include "sqlite/connection.hpp"
#include "sqlite/errors.hpp"
#include "support/log_capture.hpp"
#include "support/engine_roads.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace shared_store_file_test {
namespace {

using host::Json;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr int MANAGERS = 16;
constexpr int SHARED_MEMORIES = 24;
constexpr int OWN_ADDS = 3;
constexpr int OPS_PER_MANAGER = 12;
constexpr const char* USER = "writer";
constexpr const char* AGENT = "shared";

unsigned run_seed() {
  static const unsigned seed = [] {
    if (const char* fixed = std::getenv("VESK_CONCURRENCY_SEED")) return static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
    return std::random_device()();
  }();
  return seed;
}

struct Acknowledged {
  std::mutex mutex;
  std::set<std::string> added;
  std::map<std::string, std::set<std::string>> texts;  // memory id -> texts it was updated to
  std::map<std::string, std::set<std::string>> keys;   // memory id -> metadata keys added
  std::set<std::string> deleted;
};

class SharedStoreFile : public ::testing::Test {
 public:
  SharedStoreFile() { std::printf("[ seed ] VESK_CONCURRENCY_SEED=%u\n", run_seed()); }

  vesk_memory::MemoryManager::Options options() {
    return test_support::engine_road_options(servers, "memory", (dir.path() / "history.db").string(),
                                             (dir.path() / "vectors.db").string());
  }

  static host::Task<std::vector<std::string>> add(vesk_memory::MemoryManager& manager, std::vector<std::string> texts) {
    std::vector<Message> messages;
    for (const std::string& text : texts) messages.push_back(Message::user(text));
    const std::vector<Chunk> rows =
        co_await manager.add({.user_id = USER, .agent_id = AGENT, .messages = std::move(messages), .infer = false});
    std::vector<std::string> ids;
    for (const Chunk& row : rows) ids.push_back(row.id);
    co_return ids;
  }

  // One manager's writes: its own adds, then updates and deletes of the shared memories.
  static host::Task<void> write(int writer, std::vector<std::string> shared, Acknowledged& acks,
                                vesk_memory::MemoryManager& manager) {
    std::mt19937 rng(run_seed() + static_cast<unsigned>(writer));
    std::vector<std::string> texts;
    for (int i = 0; i < OWN_ADDS; ++i) texts.push_back("writer " + std::to_string(writer) + " own " + std::to_string(i));
    const std::vector<std::string> added = co_await add(manager, texts);
    EXPECT_EQ(added.size(), texts.size());
    {
      std::lock_guard lock(acks.mutex);
      acks.added.insert(added.begin(), added.end());
    }
    for (int op = 0; op < OPS_PER_MANAGER; ++op) {
      const std::string id = shared[rng() % shared.size()];
      const std::string mark = std::to_string(writer) + "_" + std::to_string(op);
      const unsigned roll = rng() % 40;
      if (roll < 16) {
        const std::string text = "text " + mark;
        const std::optional<Chunk> row =
            co_await manager.update({.memory_id = id, .new_content = text, .user_id = USER, .agent_id = AGENT});
        std::lock_guard lock(acks.mutex);
        if (row) acks.texts[id].insert(text);
      } else if (roll < 39) {
        const std::string key = "key_" + mark;
        const std::optional<Chunk> row =
            co_await manager.update({.memory_id = id, .metadata = Json{{key, true}}, .user_id = USER, .agent_id = AGENT});
        std::lock_guard lock(acks.mutex);
        if (row) acks.keys[id].insert(key);
      } else {
        const std::vector<Chunk> gone =
            co_await manager.delete_({.memory_ids = std::vector{id}, .user_id = USER, .agent_id = AGENT});
        std::lock_guard lock(acks.mutex);
        for (const Chunk& row : gone) acks.deleted.insert(row.id);
      }
    }
    co_await manager.aclose();
  }

  test_support::EngineRoadServers servers;
  test_support::TempDir dir;
};

TEST_F(SharedStoreFile, SixteenManagersOnOneFileKeepEveryAcknowledgedWriteAndBringNoDeletedRowBack) {
  std::vector<std::string> shared;
  {
    vesk_memory::MemoryManager seeder(options());
    std::vector<std::string> texts;
    for (int i = 0; i < SHARED_MEMORIES; ++i) texts.push_back("shared memory " + std::to_string(i));
    shared = run_task(add(seeder, texts));
    ASSERT_EQ(shared.size(), texts.size());
  }

  Acknowledged acks;
  std::vector<std::unique_ptr<vesk_memory::MemoryManager>> managers;
  for (int i = 0; i < MANAGERS; ++i) managers.push_back(std::make_unique<vesk_memory::MemoryManager>(options()));
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> failures(MANAGERS);
  for (int i = 0; i < MANAGERS; ++i) {
    threads.emplace_back([&, i] {
      try {
        run_task(write(i, shared, acks, *managers[i]));
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  managers.clear();

  // A manager opened afterwards on the same files.
  vesk_memory::MemoryManager reader(options());
  std::map<std::string, Chunk> stored;
  for (const Chunk& row : run_task(reader.list_memories({.user_id = USER, .agent_id = AGENT, .page_size = 1000}))) {
    stored.emplace(row.id, row);
  }
  for (const std::string& id : acks.added) EXPECT_TRUE(stored.contains(id)) << "an acknowledged add is missing: " << id;
  const auto history = sqlite::connect((dir.path() / "history.db").string());
  std::size_t changes = 0;
  for (const std::string& id : shared) {
    SCOPED_TRACE("memory " + id);
    std::vector<std::vector<std::string>> rows;
    for (const sqlite::Row& row : history->execute(
             "SELECT coalesce(old_memory, ''), coalesce(new_memory, ''), event FROM history WHERE memory_id = ? ORDER BY rowid",
             {id})) {
      rows.push_back({sqlite::as_text(row[0]), sqlite::as_text(row[1]), sqlite::as_text(row[2])});
    }
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0][2], "ADD");
    std::set<std::string> updated_to;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      EXPECT_NE(rows[i - 1][2], "DELETE") << "a change recorded after the delete";
      EXPECT_EQ(rows[i][0], rows[i - 1][1]) << "history row " << i << " does not follow the one before";
      if (rows[i][2] == "UPDATE") updated_to.insert(rows[i][1]);
    }
    for (const std::string& text : acks.texts[id]) {
      EXPECT_TRUE(updated_to.contains(text)) << "an acknowledged update is missing from the history: " << text;
    }
    changes += acks.texts[id].size() + acks.keys[id].size();
    const bool deleted = acks.deleted.contains(id);
    EXPECT_EQ(rows.back()[2] == "DELETE", deleted);
    if (deleted) {
      EXPECT_FALSE(stored.contains(id)) << "a deleted memory is back";
      continue;
    }
    ASSERT_TRUE(stored.contains(id)) << "a memory nobody deleted is gone";
    EXPECT_EQ(stored[id].content.value_or(""), rows.back()[1]);
    for (const std::string& key : acks.keys[id]) {
      EXPECT_TRUE(stored[id].metadata.contains(key)) << "an acknowledged metadata key is lost: " << key;
    }
  }
  // The run changed something: a run where every write failed would prove nothing.
  EXPECT_GT(changes, static_cast<std::size_t>(MANAGERS));
  run_task(reader.aclose());
}

// One operation of a manager, run to its end.
struct ManagerOperation {
  const char* name;
  host::Task<void> (*run)(vesk_memory::MemoryManager&);
};

host::Task<void> refused_while_held(vesk_memory::MemoryManager& manager, mem0::KilledWriter& holder,
                                    std::string path) {
  const ManagerOperation operations[] = {
      {"add", [](vesk_memory::MemoryManager& m) -> host::Task<void> {
         co_await m.add({.user_id = USER, .agent_id = AGENT, .messages = std::vector{Message::user("tea")}, .infer = false});
       }},
      {"list", [](vesk_memory::MemoryManager& m) -> host::Task<void> {
         co_await m.list_memories({.user_id = USER, .agent_id = AGENT});
       }},
      {"update", [](vesk_memory::MemoryManager& m) -> host::Task<void> {
         co_await m.update({.memory_id = "m1", .new_content = "x", .user_id = USER, .agent_id = AGENT});
       }},
      {"delete", [](vesk_memory::MemoryManager& m) -> host::Task<void> {
         co_await m.delete_({.user_id = USER, .agent_id = AGENT});
       }},
  };
  for (const ManagerOperation& operation : operations) {
    SCOPED_TRACE(operation.name);
    std::string refusal;
    try {
      co_await operation.run(manager);
    } catch (const vesk_memory::MemoryOperationError& error) {
      refusal = error.what();
    }
    EXPECT_NE(refusal.find(path), std::string::npos) << "not refused naming the file: " << refusal;
    EXPECT_NE(refusal.find("in use by another process"), std::string::npos) << refusal;
  }
  holder.kill_now();
  const std::vector<Chunk> added =
      co_await manager.add({.user_id = USER, .agent_id = AGENT, .messages = std::vector{Message::user("tea")}, .infer = false});
  EXPECT_EQ(added.size(), 1u);
  co_await manager.aclose();
}

// Another process holds the store file: every operation of a manager on it raises
// MemoryOperationError naming the file (never an empty answer that reads as "no memories"),
// and once that process has gone the manager works on.
TEST_F(SharedStoreFile, AManagerOnAFileAnotherProcessHoldsIsRefusedNamingItUntilThatProcessHasGone) {
  const std::string path = (dir.path() / "vectors.db").string();
  vesk_memory::MemoryManager manager(options());
  mem0::KilledWriter holder(path, 0);
  ASSERT_EQ(holder.next_report(), std::optional<std::int64_t>(0)) << "the child did not open the file";
  run_task(refused_while_held(manager, holder, path));
}

host::Task<void> delete_scope_in_one_step(vesk_memory::MemoryManager& manager, std::vector<std::vector<std::string>>& steps) {
  std::vector<std::string> texts;
  for (int i = 0; i < 30; ++i) texts.push_back("scoped memory " + std::to_string(i));
  const std::vector<std::string> added = co_await SharedStoreFile::add(manager, texts);
  EXPECT_EQ(added.size(), texts.size());
  // A step the file refuses before it commits (the disk is full): the answer says nothing was
  // deleted, and nothing was, and a warning names the cause, as an add's does.
  mem0::MemoryVectorStore::set_bulk_delete_hook([&](const std::vector<std::string>& ids) {
    steps.push_back(ids);
    throw sqlite::OperationalError("database or disk is full", SQLITE_FULL);
  });
  {
    test_support::LogCapture logs;
    EXPECT_TRUE((co_await manager.delete_({.user_id = USER, .agent_id = AGENT})).empty());
    const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
    EXPECT_TRUE(std::ranges::any_of(warnings, [](const std::string& line) {
      return line.find("operation=memory.delete") != std::string::npos &&
             line.find("database or disk is full") != std::string::npos;
    })) << ::testing::PrintToString(warnings);
  }
  EXPECT_EQ((co_await manager.list_memories({.user_id = USER, .agent_id = AGENT, .page_size = 100})).size(), added.size());
  mem0::MemoryVectorStore::set_bulk_delete_hook([&](const std::vector<std::string>& ids) { steps.push_back(ids); });
  EXPECT_EQ((co_await manager.delete_({.user_id = USER, .agent_id = AGENT})).size(), added.size());
  mem0::MemoryVectorStore::set_bulk_delete_hook({});
  EXPECT_TRUE((co_await manager.list_memories({.user_id = USER, .agent_id = AGENT})).empty());
  co_await manager.aclose();
}

// A delete of a whole scope on the file-backed store is one step of the file: all of the
// scope's rows in one transaction (which a kill leaves applied whole or not at all).
TEST_F(SharedStoreFile, AScopeDeleteIsOneStepOfTheFile) {
  vesk_memory::MemoryManager manager(options());
  std::vector<std::vector<std::string>> steps;
  run_task(delete_scope_in_one_step(manager, steps));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].size(), 30u);
  EXPECT_EQ(steps[1].size(), 30u);
}

}  // namespace
}  // namespace shared_store_file_test
