// A manager whose "memory" store is kept in memory alone: its scheduled runs work on that
// manager's own store object (a store rebuilt from the configuration would be a new, empty one),
// and two managers with equal configurations hold two stores, so each gets a scheduler of its own.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/event_loop.hpp"
#include "memory_maintenance/scheduler_fixtures.hpp"
#include "support/engine_config.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/openai_server.hpp"
#include "support/peer_manager_config.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_maintenance/runtime/registration.hpp"
#include "vesk_memory/memory_maintenance/scheduler_registry.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"
#include "vesk_memory/memory_maintenance/store/embedded.hpp"
#include "vesk_memory/memory_maintenance/store/embedded_out_of_reach.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

constexpr int IN_MEMORY_DIMS = 16;

class EmbeddedManagerStore : public ::testing::Test {
 protected:
  EmbeddedManagerStore() {
    // Days before the slot: no run starts on its own while the test looks.
    detail::set_registry_scheduler_options(detail::MemoryMaintenanceSchedulerOptions{
        .clock = std::make_shared<host::FixedClock>(scheduler_test::default_slot() - std::chrono::days{3})});
    detail::set_memory_maintenance_runner_builder([this](BuildMemoryMaintenanceRunnerArgs args) {
      if (args.scanner_builder) {
        std::lock_guard lock(mutex);
        scanner_builders.push_back(args.scanner_builder);
      }
      return _build_memory_maintenance_runner(std::move(args));
    });
  }
  ~EmbeddedManagerStore() override {
    _shutdown_all_memory_maintenance_schedulers();
    detail::set_memory_maintenance_runner_builder(nullptr);
    detail::set_registry_scheduler_options(std::nullopt);
  }

  std::unique_ptr<MemoryManager> manager() const {
    const host::Json config = test_support::peer_manager_config(test_support::engine_config(
        {.openai_base_url = openai.base_url(),
         .dims = IN_MEMORY_DIMS,
         .vector_store = host::Value::map(
             {{"provider", "memory"}, {"config", host::Value::map({{"embedding_model_dims", IN_MEMORY_DIMS}})}}),
         .history_db_path = ":memory:"}));
    return std::make_unique<MemoryManager>(MemoryManager::Options{
        .config = test_support::manager_config_of(config),
        .maintenance_settings = std::make_shared<const MemoryMaintenanceSettings>(
            MemoryMaintenanceSettings::create({.retention_enabled = true}))});
  }

  std::vector<std::string> scanned_texts(const MemoryMaintenanceScannerBuilder& builder) {
    auto scanner = builder();
    std::vector<std::string> texts;
    for (const auto& row : test_support::run_task(scanner->scan_page({.page = 1, .page_size = 100})))
      texts.push_back(row.content.value_or(""));
    return texts;
  }

  test_support::LoopbackManagerEnv env;
  test_support::OpenAIServer openai{{.dimensions = IN_MEMORY_DIMS}};
  std::mutex mutex;
  std::vector<MemoryMaintenanceScannerBuilder> scanner_builders;  // guarded by mutex
  host::EventLoop loop;
};

TEST_F(EmbeddedManagerStore, EachManagersRunsScanThatManagersOwnStore) {
  auto first = manager();
  auto second = manager();
  ASSERT_TRUE(first->holds_memory_maintenance_schedulers());
  ASSERT_TRUE(second->holds_memory_maintenance_schedulers());
  std::vector<MemoryMaintenanceScannerBuilder> builders;
  {
    std::lock_guard lock(mutex);
    builders = scanner_builders;
  }
  // Equal configurations, two stores: two schedulers, each with its own runner.
  ASSERT_EQ(builders.size(), 2u);

  // Nothing stored yet: no store to scan, nothing made for the run.
  for (const auto& builder : builders) {
    const auto scanner = builder();  // kept: the cast below points into it
    auto* not_made = dynamic_cast<EmbeddedStoreOutOfReach*>(scanner.get());
    ASSERT_NE(not_made, nullptr);
    EXPECT_EQ(not_made->cause(), EmbeddedStoreOutOfReach::Cause::not_made);
  }

  loop.run_until_complete(first->add({.user_id = "alice", .agent_id = "concierge",
                                      .messages = std::vector{vesk_inference::Message::user("Ana works at Acme")},
                                      .infer = false}));
  EXPECT_EQ(scanned_texts(builders[0]), std::vector<std::string>{"Ana works at Acme"});
  EXPECT_NE(dynamic_cast<EmbeddedStoreOutOfReach*>(builders[1]().get()), nullptr);

  loop.run_until_complete(first->aclose());
  loop.run_until_complete(second->aclose());
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
