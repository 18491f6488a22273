// A manager's adds and history reads while retention moves over a history file an earlier
// version made (the pass's one VACUUM rewrites the whole file): each add is answered, none
// unconfirmed, within the bound the maintenance docs give for a write beside the migration;
// history() answers within it too, with the rows of before and of meanwhile; and every add
// is in the history afterwards, the file moved over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/task.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/memory/storage.hpp"
#include "sqlite/connection.hpp"
#include "sqlite_history_support.hpp"
#include "support/engine_roads.hpp"
#include "support/env.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/store.hpp"

namespace vesk_memory::memory_maintenance {
namespace history_migration_beside_adds_test {
namespace {

using test_support::run_task;
using testing_support::Gate;
using testing_support::RecordingConnection;

constexpr const char* BESIDE_USER = "migration-user";
constexpr const char* BESIDE_AGENT = "migration-agent";
// Rows of the earlier file: enough that its VACUUM takes a while in a debug build.
constexpr int BESIDE_EARLIER_ROWS = 50'000;
// The longest wait of a write beside the migration, as docs/maintenance.md gives it.
constexpr std::chrono::seconds BESIDE_DOCUMENTED_BOUND{1};
// How long the VACUUM waits for the first add beside it: reached only when an add is kept
// waiting by the migration, which then fails the test instead of hanging it.
constexpr std::chrono::seconds BESIDE_FIRST_ADD_WAIT{30};

TEST(HistoryMigrationBesideAdds, AddsAndReadsAreAnsweredWithinTheBoundNoneUnconfirmed) {
  const auto bound = test_support::scaled(std::chrono::duration_cast<std::chrono::milliseconds>(BESIDE_DOCUMENTED_BOUND));
  test_support::LoopbackManagerEnv env;
  // The operation limit is the bound: an add kept waiting past it is answered unconfirmed.
  env.set("TIMEOUT_SEC", std::to_string(test_support::scaled_seconds(static_cast<int>(BESIDE_DOCUMENTED_BOUND.count()))));
  test_support::EngineRoadServers servers;
  test_support::TempDir dir;
  const std::string path = (dir.path() / "history.db").string();
  testing_support::write_earlier_history_file(path, BESIDE_EARLIER_ROWS);

  MemoryManager manager(test_support::engine_road_options(servers, "memory", path));
  // What the scenario saw, checked once its loop has ended.
  std::vector<std::string> added;
  std::optional<std::string> unconfirmed;
  std::chrono::steady_clock::duration longest_add{};
  std::chrono::steady_clock::duration longest_read{};
  std::vector<std::string> read_during;  // history() while the file is held
  std::vector<std::vector<std::string>> events_after;
  Gate vacuum_started;
  Gate added_beside;
  // One loop for the whole scenario: the engine, and so its history database, lives as long as
  // the loop, as in a host that keeps its manager's loop running.
  run_task([&]() -> host::Task<void> {
    auto add = [&](std::string text) {
      return manager.add({.user_id = BESIDE_USER,
                          .agent_id = BESIDE_AGENT,
                          .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user(text)},
                          .infer = false});
    };
    auto events = [&](std::string id) -> host::Task<std::vector<std::string>> {
      std::vector<std::string> out;
      for (const clients::MemoryChange& change :
           co_await manager.history({.memory_id = id, .user_id = BESIDE_USER, .agent_id = BESIDE_AGENT}))
        out.push_back(change.event);
      co_return out;
    };
    const std::vector<vesk_core::Chunk> first_rows = co_await add("added before the pass");
    if (first_rows.empty()) co_return;
    const std::string first = first_rows.front().id;
    auto* client = dynamic_cast<clients::Mem0SDKClient*>(manager.memory_client().get());
    if (client == nullptr || client->engine() == nullptr || client->engine()->db() == nullptr) co_return;
    const std::shared_ptr<mem0::SQLiteManager> history = client->engine()->db();

    // The pass as the scheduler runs it (a worker connection of its own, under the engine's
    // lock), its VACUUM starting once an add and a read were made beside it.
    auto worker = std::make_shared<RecordingConnection>(path);
    Mem0SQLiteHistoryRetentionStore store({.connection = worker,
                                           .lock = std::make_shared<SQLiteConnectionLock>(history),
                                           .database_path = path,
                                           .pause = [](std::chrono::nanoseconds) {}});
    worker->set_hook([&](const std::string& operation, int) {
      if (operation != "VACUUM") return;
      vacuum_started.open();
      (void)added_beside.wait_for(BESIDE_FIRST_ADD_WAIT);
    });
    std::atomic<bool> pass_ended{false};
    std::thread pass([&] {
      store.run({.retention_days = 1});
      pass_ended = true;
    });
    while (!pass_ended) {
      const bool beside = vacuum_started.is_open();
      const auto start = std::chrono::steady_clock::now();
      try {
        const std::vector<vesk_core::Chunk> rows = co_await add("added during the pass " + std::to_string(added.size()));
        if (!rows.empty()) added.push_back(rows.front().id);
      } catch (const MemoryWriteUnconfirmedError& error) {
        unconfirmed = error.message();
        break;
      }
      longest_add = std::max(longest_add, std::chrono::steady_clock::now() - start);
      if (beside && !added_beside.is_open()) {
        const auto read_start = std::chrono::steady_clock::now();
        for (const std::string& id : {first, added.back()})
          for (std::string& event : co_await events(id)) read_during.push_back(std::move(event));
        longest_read = std::chrono::steady_clock::now() - read_start;
        added_beside.open();
      }
    }
    added_beside.open();
    pass.join();
    // The first and the last add through history() (each read walks the whole file); every one
    // of them is counted in the file below.
    if (!added.empty())
      for (const std::string& id : {added.front(), added.back()}) events_after.push_back(co_await events(id));
    co_await manager.aclose();
  }());

  EXPECT_FALSE(unconfirmed.has_value()) << *unconfirmed;
  EXPECT_TRUE(vacuum_started.is_open()) << "the earlier file was migrated";
  EXPECT_LT(longest_add, bound) << "an add waited for the migration";
  EXPECT_LT(longest_read, bound) << "a history read waited for the migration";
  EXPECT_EQ(read_during, (std::vector<std::string>{"ADD", "ADD"}))
      << "history() beside the migration answers the rows of before and those held meanwhile";
  EXPECT_GT(added.size(), 1u);
  EXPECT_EQ(events_after, std::vector<std::vector<std::string>>(2, std::vector<std::string>{"ADD"}));
  const testing_support::HistoryReader reader(path);
  EXPECT_EQ(sqlite::as_int(reader.sql("PRAGMA auto_vacuum").fetchone()->at(0)), SQLITE_INCREMENTAL_VACUUM);
  EXPECT_EQ(reader.count("history"), BESIDE_EARLIER_ROWS + 1 + static_cast<std::int64_t>(added.size()))
      << "each add has its one history row";
}

}  // namespace
}  // namespace history_migration_beside_adds_test
}  // namespace vesk_memory::memory_maintenance
