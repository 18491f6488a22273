// Two processes on one embedded store file, both with scheduled maintenance on. The file is held
// by one process at a time: the holder serves its owners and maintains the file, the other is
// refused in the library's own words and its scheduled run stands aside (the file's lock is its
// lease) without a failure; once the holder has gone, the other serves the same memories, none
// lost, the expired ones gone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/time.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "memory_maintenance/scheduler_fixtures.hpp"
#include "support/engine_config.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/openai_server.hpp"
#include "support/peer_manager_config.hpp"
#include "support/peer_manager_process.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_maintenance/scheduler_registry.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory::memory_maintenance {
namespace embedded_two_processes_test {

using host::Json;
using namespace std::chrono_literals;

constexpr int TWO_PROCESS_DIMS = 16;
constexpr const char* TWO_PROCESS_AGENT = "concierge";

std::set<std::string> ids_in(const Json& answer) {
  std::set<std::string> ids;
  for (const Json& id : answer.at("ids")) ids.insert(id.get<std::string>());
  return ids;
}

std::set<std::string> two_process_ids_of(const std::vector<vesk_core::Chunk>& rows) {
  std::set<std::string> ids;
  for (const auto& row : rows) ids.insert(row.id);
  return ids;
}

class EmbeddedTwoProcesses : public ::testing::Test {
 protected:
  EmbeddedTwoProcesses() {
    detail::set_registry_scheduler_options(detail::MemoryMaintenanceSchedulerOptions{.clock = clock, .poll_interval = 5ms});
  }
  ~EmbeddedTwoProcesses() override {
    _shutdown_all_memory_maintenance_schedulers();
    detail::set_registry_scheduler_options(std::nullopt);
  }

  std::string store_path() const { return (dir.path() / "vectors.db").string(); }

  Json config() const {
    return test_support::peer_manager_config(test_support::engine_config(
        {.openai_base_url = openai.base_url(),
         .dims = TWO_PROCESS_DIMS,
         .vector_store = host::Value::map(
             {{"provider", "memory"},
              {"config", host::Value::map({{"embedding_model_dims", TWO_PROCESS_DIMS}, {"path", store_path()}})}}),
         .history_db_path = ":memory:"}));
  }

  // This process's manager, its scheduled slot the pinned clock's current minute.
  std::unique_ptr<MemoryManager> manager(bool maintained) const {
    std::shared_ptr<const MemoryMaintenanceSettings> settings;
    if (maintained) {
      const auto day = std::chrono::floor<std::chrono::days>(slot);
      const std::chrono::hh_mm_ss time{slot - day};
      static constexpr const char* WEEKDAYS[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
      settings = std::make_shared<const MemoryMaintenanceSettings>(MemoryMaintenanceSettings::create(
          {.retention_enabled = true,
           .cron_day = WEEKDAYS[std::chrono::weekday(day).c_encoding()],
           .cron_hour = static_cast<int>(time.hours().count()),
           .cron_minute = static_cast<int>(time.minutes().count()),
           .retention_days = 90}));
    } else {
      settings = std::make_shared<const MemoryMaintenanceSettings>();
    }
    return std::make_unique<MemoryManager>(
        MemoryManager::Options{.config = test_support::manager_config_of(config()), .maintenance_settings = settings});
  }

  std::string add(MemoryManager& manager, const std::string& user, const std::string& text) {
    const auto rows = loop.run_until_complete(manager.add(
        {.user_id = user, .agent_id = TWO_PROCESS_AGENT, .messages = std::vector{vesk_inference::Message::user(text)},
         .infer = false}));
    if (rows.size() != 1) throw host::RuntimeError("expected one stored row for: " + text);
    return rows[0].id;
  }

  // Memories written long ago, by a manager of this process that has gone since.
  std::set<std::string> seed_stale(const std::string& user, int count) {
    std::set<std::string> ids;
    {
      auto seeding = manager(false);
      for (int i = 0; i < count; ++i) ids.insert(add(*seeding, user, user + " wrote note " + std::to_string(i)));
      auto store = mem0::MemoryVectorStore::from_options(
          host::Value::map({{"embedding_model_dims", TWO_PROCESS_DIMS}, {"path", store_path()}}));
      const std::string when = host::isoformat_utc(host::system_clock().now() - std::chrono::days{200});
      for (const std::string& id : ids) {
        Json payload = *store->get(id)->payload;
        payload["created_at"] = when;
        payload["updated_at"] = when;
        store->update(id, std::nullopt, payload);
      }
      loop.run_until_complete(seeding->aclose());
    }
    return ids;
  }

  static Json owner_request(const char* op, const std::string& user) {
    return Json{{"op", op}, {"user_id", user}, {"agent_id", TWO_PROCESS_AGENT}};
  }

  test_support::LoopbackManagerEnv env;
  test_support::ScopedEnv zone_env{{"TZ", "UTC"}};
  test_support::OpenAIServer openai{{.dimensions = TWO_PROCESS_DIMS}};
  test_support::TempDir dir;
  const host::UtcTime slot = std::chrono::floor<std::chrono::minutes>(host::system_clock().now());
  std::shared_ptr<host::FixedClock> clock = std::make_shared<host::FixedClock>(slot - 1min);
  host::EventLoop loop;
};

TEST_F(EmbeddedTwoProcesses, TheHolderMaintainsTheFileTheOtherStandsAsideAndNothingIsLost) {
  ASSERT_EQ(seed_stale("olga", 3).size(), 3u);

  // The other process: maintenance on from its environment, its slot this minute (UTC).
  const std::string now_day[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  const auto day = std::chrono::floor<std::chrono::days>(slot);
  const std::chrono::hh_mm_ss time{slot - day};
  env.set("MEMORY_RETENTION_ENABLED", "true")
      .set("MEMORY_RETENTION_DAYS", "90")
      .set("MEMORY_RETENTION_CRON_DAY", now_day[std::chrono::weekday(day).c_encoding()])
      .set("MEMORY_RETENTION_CRON_HOUR", std::to_string(time.hours().count()))
      .set("MEMORY_RETENTION_CRON_MINUTE", std::to_string(time.minutes().count()));
  std::set<std::string> held_adds;
  {
    test_support::PeerManagerProcess holder(config());
    held_adds = ids_in(holder.call(Json{{"op", "add"}, {"user_id", "alice"}, {"agent_id", TWO_PROCESS_AGENT},
                                        {"text", "Ana works at Acme"}}));
    // The holder's own scheduled run expires the old memories.
    ASSERT_TRUE(scheduler_test::eventually([&] { return ids_in(holder.call(owner_request("list", "olga"))).empty(); }))
        << "the holder's run never expired the old memories";

    // This process: refused in the library's words, and its run stands aside without a failure.
    test_support::LogCapture runtime_logs{"vesk_memory.memory_maintenance.runtime"};
    test_support::LogCapture scheduler_logs{"vesk_memory.memory_maintenance.scheduler"};
    auto other = manager(true);
    ASSERT_TRUE(other->holds_memory_maintenance_schedulers());
    EXPECT_THROW(add(*other, "bob", "Bo works at Beta"), MemoryOperationError);
    clock->set(slot);
    const auto stood_aside = [&] {
      for (const std::string& text : runtime_logs.texts()) {
        if (text.starts_with("memory_maintenance_lease_unavailable ")) return true;
      }
      return false;
    };
    ASSERT_TRUE(scheduler_test::eventually(stood_aside))
        << "this process's run never stood aside; the scheduler said: "
        << ::testing::PrintToString(scheduler_logs.texts()) << " the runtime said: " << ::testing::PrintToString(runtime_logs.texts());
    for (const auto& line : scheduler_logs.level_lines()) EXPECT_LT(line.level, vesk_core::LogLevel::warning) << line.text;

    // The holder serves on meanwhile.
    const std::set<std::string> later = ids_in(holder.call(Json{{"op", "add"}, {"user_id", "alice"},
                                                               {"agent_id", TWO_PROCESS_AGENT}, {"text", "Ana likes tea"}}));
    held_adds.insert(later.begin(), later.end());
    loop.run_until_complete(other->aclose());
  }

  // The holder has gone: this process serves the same memories, none lost, the old ones gone.
  auto next = manager(false);
  EXPECT_EQ(two_process_ids_of(loop.run_until_complete(next->list_memories({.user_id = "alice", .agent_id = TWO_PROCESS_AGENT}))),
            held_adds);
  EXPECT_TRUE(loop.run_until_complete(next->list_memories({.user_id = "olga", .agent_id = TWO_PROCESS_AGENT})).empty());
  EXPECT_FALSE(add(*next, "bob", "Bo works at Beta").empty());
  loop.run_until_complete(next->aclose());
}

}  // namespace embedded_two_processes_test
}  // namespace vesk_memory::memory_maintenance
