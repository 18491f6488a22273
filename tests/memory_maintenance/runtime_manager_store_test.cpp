// Scheduled runs as the scheduler builds and runs them (the registration's own runner builder and
// client factory, on the scheduler's thread at its slot), beside a manager that serves its owner:
// the run works on the manager's own store and history. The history writes held aside during the
// run's migrating VACUUM are the manager's adds too; dedupe on a store kept in memory merges what
// the same store in a file merges; and the owner's rewrites and deletes beside a run stand.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/event_loop.hpp"
#include "host/time.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/vector_stores/base.hpp"
#include "memory_maintenance/scheduler_fixtures.hpp"
#include "sqlite/connection.hpp"
#include "sqlite_history_support.hpp"
#include "support/engine_roads.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/memory_maintenance/runtime/registration.hpp"
#include "vesk_memory/memory_maintenance/scheduler_registry.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/entry.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory::memory_maintenance {
namespace runtime_manager_store_test {
namespace {

constexpr const char* OWNER = "alice";
constexpr const char* AGENT = "concierge";
// Long enough for any add beside a held VACUUM; reached only when the add is kept waiting.
constexpr std::chrono::seconds HELD_WAIT{30};

// Which runs of the registry's schedulers ended, by target.
class RunsSeen {
 public:
  void ended(bool history_target) {
    {
      std::lock_guard lock(_mutex);
      ++(history_target ? _history : _vector);
    }
    _changed.notify_all();
  }
  bool wait_history(int count) { return wait([&] { return _history >= count; }); }
  bool wait_vector(int count) { return wait([&] { return _vector >= count; }); }

 private:
  template <class Done>
  bool wait(Done done) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, scheduler_test::DEADLINE, done);
  }
  std::mutex _mutex;
  std::condition_variable _changed;
  int _history = 0;
  int _vector = 0;
};

// The scheduler's own registry, thread and runner, with a clock the test moves onto the slot.
// The runner builder is the registration's own; the test only learns when a run ended.
class ScheduledRunBesideManager : public ::testing::Test {
 protected:
  ScheduledRunBesideManager() {
    detail::set_registry_scheduler_options(
        detail::MemoryMaintenanceSchedulerOptions{.clock = clock, .poll_interval = std::chrono::milliseconds(10)});
    detail::set_memory_maintenance_runner_builder([runs = runs](BuildMemoryMaintenanceRunnerArgs args) {
      const bool history_target = args.inputs.sqlite_history_enabled;
      MemoryMaintenanceRunner runner = _build_memory_maintenance_runner(std::move(args));
      return MemoryMaintenanceRunner{
          .name = runner.name,
          .fn = [runs, fn = runner.fn, history_target]() -> host::Task<MemoryMaintenanceRunResult> {
            MemoryMaintenanceRunResult result = co_await fn();
            runs->ended(history_target);
            co_return result;
          }};
    });
  }
  ~ScheduledRunBesideManager() override {
    _shutdown_all_memory_maintenance_schedulers();
    detail::set_memory_maintenance_runner_builder(nullptr);
    detail::set_registry_scheduler_options(std::nullopt);
    detail::set_sqlite_history_worker_opener(nullptr);
  }

  // The slot comes: every registered scheduler runs its target once.
  void reach_the_slot() { clock->set(scheduler_test::default_slot() + std::chrono::minutes(1)); }

  static MemoryManager::Options options(builder::MemoryManagerConfig config, MemoryMaintenanceSettings::Fields fields) {
    return {.config = std::move(config),
            .maintenance_settings =
                std::make_shared<const MemoryMaintenanceSettings>(MemoryMaintenanceSettings::create(fields))};
  }

  static host::Task<std::string> add(MemoryManager& manager, std::string text) {
    const std::vector<vesk_core::Chunk> rows =
        co_await manager.add({.user_id = OWNER,
                              .agent_id = AGENT,
                              .messages = std::vector{vesk_inference::Message::user(std::move(text))},
                              .infer = false});
    co_return rows.empty() ? std::string() : rows.front().id;
  }

  // The owner's memories, id to text, as the manager lists them.
  static host::Task<std::map<std::string, std::string>> listed(MemoryManager& manager) {
    std::map<std::string, std::string> texts;
    for (const vesk_core::Chunk& row : co_await manager.list_memories({.user_id = OWNER, .agent_id = AGENT}))
      texts[row.id] = row.content.value_or("");
    co_return texts;
  }

  test_support::LoopbackManagerEnv env;
  test_support::EngineRoadServers servers;
  test_support::TempDir dir;
  // Days before the slot: no run starts before the test moves it.
  std::shared_ptr<host::FixedClock> clock =
      std::make_shared<host::FixedClock>(scheduler_test::default_slot() - std::chrono::days{3});
  std::shared_ptr<RunsSeen> runs = std::make_shared<RunsSeen>();
  host::EventLoop loop;
};

// ---- The history writes held aside ---------------------------------------------------------

class HeldHistoryWrites : public ScheduledRunBesideManager, public ::testing::WithParamInterface<const char*> {};

// The run's VACUUM moves over an earlier history file; an add of the manager while the run holds
// the file goes to the held file (the manager's history is the run's), and reaches the history
// once the run let go.
TEST_P(HeldHistoryWrites, TheManagersAddsAreHeldAsideDuringTheRunsVacuum) {
  const std::string store = GetParam();
  const std::string path = (dir.path() / "history.db").string();
  testing_support::write_earlier_history_file(path, 2'000);
  testing_support::Gate vacuum_started;
  testing_support::Gate added_beside;
  detail::set_sqlite_history_worker_opener([&](const std::string& opened) {
    auto connection = std::make_shared<testing_support::RecordingConnection>(opened);
    connection->set_hook([&](const std::string& operation, int) {
      if (operation != "VACUUM") return;
      vacuum_started.open();
      (void)added_beside.wait_for(HELD_WAIT);
    });
    return connection;
  });
  const std::optional<std::string> store_file =
      store == "memory" ? std::optional((dir.path() / "store.db").string()) : std::nullopt;
  MemoryManager manager(options(test_support::engine_road_config(servers, store, path, store_file),
                                {.retention_enabled = true, .retention_days = 1}));

  std::string during;
  std::int64_t held_rows = -1;
  std::vector<std::string> events_after;
  loop.run_until_complete([&]() -> host::Task<void> {
    EXPECT_FALSE((co_await add(manager, "added before the run")).empty());
    reach_the_slot();
    const bool started = co_await host::to_thread([&] { return vacuum_started.wait_for(scheduler_test::DEADLINE); });
    EXPECT_TRUE(started) << "the run's VACUUM never came";
    if (!started) {
      added_beside.open();
      co_await manager.aclose();
      co_return;
    }
    during = co_await add(manager, "added while the run holds the history file");
    // Read while the VACUUM still waits: the row is there only if the manager's write was held.
    auto held = sqlite::connect(mem0::SQLiteManager::held_path(path), std::chrono::seconds(5));
    held_rows = sqlite::as_int(held->execute("SELECT count(*) FROM history").fetchone().value().at(0));
    held->close();
    added_beside.open();
    EXPECT_TRUE(co_await host::to_thread([&] { return runs->wait_history(1) && runs->wait_vector(1); }));
    for (const clients::MemoryChange& change :
         co_await manager.history({.memory_id = during, .user_id = OWNER, .agent_id = AGENT}))
      events_after.push_back(change.event);
    co_await manager.aclose();
  }());

  ASSERT_FALSE(during.empty());
  EXPECT_GE(held_rows, 1);
  EXPECT_EQ(events_after, std::vector<std::string>{"ADD"});
}

INSTANTIATE_TEST_SUITE_P(Roads, HeldHistoryWrites, ::testing::Values("memory", "elasticsearch"));

// ---- Dedupe and the owner's acts on the manager's own store ----------------------------------

struct EmbeddedRoad {
  const char* name;
  bool in_file;
};

class OwnStore : public ScheduledRunBesideManager, public ::testing::WithParamInterface<EmbeddedRoad> {
 protected:
  MemoryManager::Options road_options(MemoryMaintenanceSettings::Fields fields) {
    host::Value::Map section = test_support::engine_road_store_options(servers, "memory");
    if (GetParam().in_file) section.insert_or_assign("path", (dir.path() / "store.db").string());
    return options(test_support::engine_road_config_with_section(servers, "memory", section), fields);
  }

  // The store the manager's engine serves.
  static std::shared_ptr<mem0::VectorStoreBase> served_store(MemoryManager& manager) {
    auto* client = dynamic_cast<clients::Mem0SDKClient*>(manager.memory_client().get());
    return client != nullptr && client->engine() ? client->engine()->vector_store() : nullptr;
  }
};

// Near-duplicates of one owner are merged into one memory whether the store is kept in memory or
// in a file; a memory without a near-duplicate is left alone.
TEST_P(OwnStore, DedupeMergesTheManagersNearDuplicates) {
  MemoryManager manager(road_options({.dedupe_enabled = true}));
  std::map<std::string, std::string> after;
  loop.run_until_complete([&]() -> host::Task<void> {
    co_await add(manager, "alice drinks green tea every morning");
    co_await add(manager, "alice drinks green tea every morning too");
    co_await add(manager, "the quarterly report is due on friday");
    reach_the_slot();
    EXPECT_TRUE(co_await host::to_thread([&] { return runs->wait_vector(1); }));
    after = co_await listed(manager);
    co_await manager.aclose();
  }());

  std::multiset<std::string> texts;
  for (const auto& [id, text] : after) texts.insert(text);
  EXPECT_EQ(texts, (std::multiset<std::string>{
                       "alice drinks green tea every morning too; alice drinks green tea every morning",
                       "the quarterly report is due on friday"}));
}

// A 30-day pass over memories last written 200 days ago and last retrieved 60 days ago: what the
// owner rewrote before the run or beside it stands with the owner's text, what the owner deleted
// stays deleted, and only the memories nobody touched go.
TEST_P(OwnStore, TheOwnersRewritesAndDeletesBesideARunStand) {
  const std::vector<std::string> texts = {
      "the boiler service is booked for march",  "a passport renewal needs two photos",
      "the violin lesson moved to thursdays",     "grandma prefers orchids over roses",
      "the car insurance renews in october",      "spinach lasagna for the potluck",
      "the wifi password sits on the fridge",     "marathon training starts in spring",
      "the dentist wants a checkup in june",      "tickets for the jazz night are printed"};
  const std::vector<std::string> rewrites = {"the garden shed needs a new lock", "kayaking trip planned for august",
                                             "the library card expired last week", "sourdough starter lives in jar b"};
  MemoryManager manager(road_options({.retention_enabled = true, .dedupe_enabled = true, .retention_days = 30}));
  std::vector<std::string> ids;
  std::map<std::string, std::optional<std::string>> expected;  // id -> text kept, or gone
  std::map<std::string, std::string> after;
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const std::string written_long_ago = host::format_iso_z(now - std::chrono::days{200}, 3);
  const std::string retrieved_long_ago = host::format_iso_z(now - std::chrono::days{60}, 3);

  loop.run_until_complete([&]() -> host::Task<void> {
    for (const std::string& text : texts) ids.push_back(co_await add(manager, text));
    // Each memory as a store an earlier run left it: written 200 days ago, retrieved 60 days ago.
    const std::shared_ptr<mem0::VectorStoreBase> store = served_store(manager);
    EXPECT_NE(store, nullptr);
    if (store == nullptr) co_return;
    for (const std::string& id : ids) {
      std::optional<mem0::OutputData> row = store->get(id);
      EXPECT_TRUE(row) << id;
      if (!row) co_return;
      host::Json payload = *row->payload;
      payload["created_at"] = written_long_ago;
      payload["updated_at"] = written_long_ago;
      payload["retrieved_at"] = retrieved_long_ago;
      store->update(id, std::nullopt, payload);
      expected[id] = std::nullopt;  // stale: retention takes it unless the owner acts
    }
    auto rewrite = [&](std::size_t at, const std::string& text) -> host::Task<void> {
      const std::optional<vesk_core::Chunk> updated = co_await manager.update(
          {.memory_id = ids[at], .new_content = text, .user_id = OWNER, .agent_id = AGENT});
      // A rewrite the run's delete came before is no rewrite: the memory is gone.
      if (updated) expected[ids[at]] = text;
    };
    auto remove = [&](std::size_t at) -> host::Task<void> {
      co_await manager.delete_({.memory_ids = std::vector{ids[at]}, .user_id = OWNER, .agent_id = AGENT});
    };
    // Before the run: the owner's rewrite is the latest use of the memory.
    co_await rewrite(0, rewrites[0]);
    co_await rewrite(1, rewrites[1]);
    co_await remove(2);
    co_await remove(3);
    reach_the_slot();
    // Beside the run, whichever of its steps they meet.
    co_await rewrite(4, rewrites[2]);
    co_await remove(5);
    co_await rewrite(6, rewrites[3]);
    co_await remove(7);
    EXPECT_TRUE(co_await host::to_thread([&] { return runs->wait_vector(1); }));
    after = co_await listed(manager);
    co_await manager.aclose();
  }());

  std::map<std::string, std::string> kept;
  for (const auto& [id, text] : expected)
    if (text) kept[id] = *text;
  EXPECT_EQ(after, kept);
  EXPECT_EQ(kept.count(ids[0]) + kept.count(ids[1]), 2u);  // rewritten before the run: never deleted
}

INSTANTIATE_TEST_SUITE_P(Roads, OwnStore,
                         ::testing::Values(EmbeddedRoad{"InMemory", false}, EmbeddedRoad{"InFile", true}),
                         [](const ::testing::TestParamInfo<EmbeddedRoad>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace runtime_manager_store_test
}  // namespace vesk_memory::memory_maintenance
