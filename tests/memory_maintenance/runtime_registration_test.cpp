// Registering a manager's maintenance targets with the real scheduler registry, and releasing
// the receipt: which targets get a scheduler, what each runner is built from, shared keys, and
// receipts that never release a share they did not take.
#include "vesk_memory/memory_maintenance/runtime/registration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "memory_maintenance/scheduler_fixtures.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "vesk_memory/memory_maintenance/runtime.hpp"
#include "vesk_memory/memory_maintenance/scheduler_registry.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/entry.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"

namespace vesk_memory::memory_maintenance {
namespace runtime_registration_test {
namespace {

using namespace std::chrono_literals;
using builder::MemoryConfigInput;
using builder::MemoryManagerConfig;
using Keys = std::vector<std::string>;
using test_support::LogLine;
using vesk_core::LogLevel;

const std::string HISTORY_DB = "/var/lib/agents/history.db";

host::Value config_of(const std::string& provider, const std::string& history_path) {
  return host::Value::map(
      {{"memory_store",
        host::Value::map({{"provider", provider},
                          {"config", host::Value::map({{"collection_name", "memories"}, {"host", "es.internal"}})}})},
       {"history_db_path", history_path}});
}

// The keys are computed on first use, inside a test: as namespace-scope constants they would be
// computed by a static initialiser, before or after the library's own, depending on how the
// program was put together. A configuration without a key fails the test that asks for it.
const std::string& store_key() {
  static const std::string key =
      build_memory_maintenance_scheduler_key_from_manager_config(config_of("elasticsearch", ":memory:")).value();
  return key;
}

const std::string& history_key() {
  static const std::string key = build_sqlite_history_scheduler_key(HISTORY_DB);
  return key;
}

MemoryMaintenanceSettings retention_on() { return MemoryMaintenanceSettings::create({.retention_enabled = true}); }

std::shared_ptr<const MemoryMaintenanceSettings> shared(MemoryMaintenanceSettings settings) {
  return std::make_shared<const MemoryMaintenanceSettings>(std::move(settings));
}

// What registration handed to the runner builder for one target.
struct BuiltRunner {
  detail::MemoryMaintenanceRunnerInputs inputs;
  MemoryMaintenanceSettings settings;
  bool has_scanner_builder;
};

class MemoryMaintenanceRegistration : public ::testing::Test {
 protected:
  MemoryMaintenanceRegistration() {
    // A Wednesday, far from any slot: no scheduler thread ever runs its runner here.
    detail::set_registry_scheduler_options(
        detail::MemoryMaintenanceSchedulerOptions{.clock = _clock, .poll_interval = 5ms});
    detail::set_memory_maintenance_runner_builder([this](BuildMemoryMaintenanceRunnerArgs args) {
      std::lock_guard lock(_mutex);
      _built.push_back({args.inputs, args.settings, static_cast<bool>(args.scanner_builder)});
      return MemoryMaintenanceRunner{.name = "_runner", .fn = []() -> host::Task<MemoryMaintenanceRunResult> {
                                       co_return MemoryMaintenanceRunResult::empty();
                                     }};
    });
  }

  ~MemoryMaintenanceRegistration() override {
    // Every test releases what it registered; this only keeps a failed test from leaking.
    _shutdown_all_memory_maintenance_schedulers();
    detail::set_memory_maintenance_runner_builder(nullptr);
    detail::set_registry_scheduler_options(std::nullopt);
  }

  MemoryMaintenanceSchedulerKeys register_(MemoryConfigInput config,
                                           std::shared_ptr<const MemoryMaintenanceSettings> settings) {
    return register_memory_maintenance_scheduler({.api_key = "key-1",
                                                  .instruction = "remember",
                                                  .host = "https://memory.example",
                                                  .config = std::move(config),
                                                  .settings = std::move(settings)});
  }

  std::vector<BuiltRunner> built() {
    std::lock_guard lock(_mutex);
    return _built;
  }

  test_support::ScopedEnv _env{{"TZ", "UTC"},
                               {"MEMORY_RETENTION_ENABLED", std::nullopt},
                               {"MEMORY_DEDUP_ENABLED", std::nullopt},
                               {"MEMORY_RETENTION_CRON_DAY", std::nullopt}};
  test_support::LogCapture _registry_logs{"vesk_memory.memory_maintenance.scheduler"};
  std::shared_ptr<host::FixedClock> _clock =
      std::make_shared<host::FixedClock>(scheduler_test::default_slot() - 3 * 24h);

 private:
  std::mutex _mutex;
  std::vector<BuiltRunner> _built;
};

TEST_F(MemoryMaintenanceRegistration, WithoutATargetNeitherTheEnvironmentNorTheRegistryIsTouched) {
  // Maintenance switched on by an environment that cannot be read: reading it would raise.
  _env.set("MEMORY_RETENTION_ENABLED", "true").set("MEMORY_RETENTION_CRON_DAY", "someday");
  struct Case {
    std::string name;
    MemoryConfigInput config;
  };
  const Case cases[] = {
      {"no configuration", std::monostate{}},
      {"null payload", host::Value()},
      {"empty mapping", host::Value::map({})},
      {"another store without a history file", config_of("qdrant", ":memory:")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(register_(c.config, nullptr)));
  }
  EXPECT_TRUE(built().empty());
  EXPECT_TRUE(_registry_logs.lines().empty());
  // With a target the same environment is read, and raises.
  EXPECT_THROW(register_(config_of("elasticsearch", ":memory:"), nullptr), host::ValidationError);
  EXPECT_TRUE(built().empty());
}

// Maintenance asked of a manager whose memory store no run can scan (a memory service, a store
// the host registered, an embedded store in memory whose object the caller did not hand over) is
// said once, as nothing else would tell that no memory will ever be expired or merged; the
// history file's retention still runs where there is one. Disabled settings, and a store that is
// maintained (Elasticsearch, an embedded store file), say nothing.
TEST_F(MemoryMaintenanceRegistration, MaintenanceAskedOfAStoreWithoutItIsSaidOnce) {
  const std::string unmaintained =
      "memory_maintenance_store_unsupported cause=retention and deduplication of memories run on an Elasticsearch "
      "or an embedded memory store only, not on a memory service; this manager's memories are not maintained";
  test_support::TempDir dir;
  const host::Value store_file = host::Value::map(
      {{"memory_store",
        host::Value::map({{"provider", "memory"},
                          {"config", host::Value::map({{"path", (dir.path() / "vectors.db").string()}})}})}});
  struct Case {
    std::string name;
    MemoryConfigInput config;
    std::shared_ptr<const MemoryMaintenanceSettings> settings;
    std::vector<LogLine> said;
  };
  const Case cases[] = {
      {"the embedded store in memory, settings given", config_of("memory", ":memory:"), shared(retention_on()),
       {{LogLevel::warning, unmaintained}}},
      {"a memory service, settings given", std::monostate{}, shared(retention_on()), {{LogLevel::warning, unmaintained}}},
      {"the embedded store with a history file", config_of("memory", HISTORY_DB), shared(retention_on()),
       {{LogLevel::warning, unmaintained + " (the retention of its history file still runs)"}}},
      {"the embedded store, maintenance off", config_of("memory", HISTORY_DB), shared(MemoryMaintenanceSettings()), {}},
      {"the Elasticsearch store", config_of("elasticsearch", ":memory:"), shared(retention_on()), {}},
      {"the embedded store in a file", store_file, shared(retention_on()), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs("vesk_memory.memory_maintenance.runtime");
    release_memory_maintenance_scheduler(register_(c.config, c.settings));
    EXPECT_EQ(logs.level_lines(), c.said);
  }
}

TEST_F(MemoryMaintenanceRegistration, DisabledSettingsRegisterNothing) {
  _env.set("MEMORY_RETENTION_ENABLED", "no").set("MEMORY_DEDUP_ENABLED", "off");
  for (const auto& settings : {shared(MemoryMaintenanceSettings()), std::shared_ptr<const MemoryMaintenanceSettings>()}) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(register_(config_of("elasticsearch", HISTORY_DB), settings)));
  }
  EXPECT_TRUE(built().empty());
  EXPECT_EQ(detail::registered_scheduler(store_key()), nullptr);
  EXPECT_EQ(detail::registered_scheduler(history_key()), nullptr);
}

TEST_F(MemoryMaintenanceRegistration, EachTargetGetsItsOwnSchedulerAndRunner) {
  struct Target {
    std::string key;
    std::optional<std::string> vector_scheduler_key;
    bool sqlite_history_enabled;
    bool has_scanner_builder;
  };
  const Target vector{store_key(), store_key(), false, true};
  const Target history{history_key(), std::nullopt, true, false};
  struct Case {
    std::string name;
    MemoryConfigInput config;
    MemoryMaintenanceSchedulerKeys receipt;
    std::vector<Target> targets;  // in registration order
  };
  const Case cases[] = {
      {"Elasticsearch with a history file", config_of("elasticsearch", HISTORY_DB), Keys{store_key(), history_key()},
       {vector, history}},
      {"configuration object naming a history file",
       MemoryManagerConfig(config_of("elasticsearch", ":memory:"), "mem0",
                           host::Value::map({{"history_db_path", HISTORY_DB}})),
       Keys{store_key(), history_key()}, {vector, history}},
      {"Elasticsearch with an in-memory history", config_of("elasticsearch", ":memory:"), store_key(), {vector}},
      {"another store with a history file", config_of("qdrant", HISTORY_DB), history_key(), {history}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = built().size();
    const MemoryMaintenanceSchedulerKeys receipt = register_(c.config, shared(retention_on()));
    EXPECT_EQ(receipt, c.receipt);

    const std::vector<BuiltRunner> all = built();
    const std::vector<BuiltRunner> runners(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(runners.size(), c.targets.size());
    for (std::size_t i = 0; i < runners.size(); ++i) {
      const detail::MemoryMaintenanceRunnerInputs& inputs = runners[i].inputs;
      EXPECT_EQ(inputs.api_key, "key-1");
      EXPECT_EQ(inputs.instruction, "remember");
      EXPECT_EQ(inputs.host, "https://memory.example");
      EXPECT_EQ(inputs.scheduler_key, c.targets[i].key);
      EXPECT_EQ(inputs.vector_scheduler_key, c.targets[i].vector_scheduler_key);
      EXPECT_EQ(inputs.sqlite_history_enabled, c.targets[i].sqlite_history_enabled);
      EXPECT_EQ(runners[i].has_scanner_builder, c.targets[i].has_scanner_builder);
      // One snapshot for every runner of the registration.
      ASSERT_NE(inputs.config, nullptr);
      EXPECT_EQ(inputs.config, runners[0].inputs.config);
      EXPECT_NE(detail::registered_scheduler(c.targets[i].key), nullptr);
    }
    EXPECT_TRUE(release_memory_maintenance_scheduler(receipt));
    for (const Target& target : c.targets) EXPECT_EQ(detail::registered_scheduler(target.key), nullptr);
  }
}

TEST_F(MemoryMaintenanceRegistration, ExplicitSettingsReachBothRunnersAndTheRegistryWhateverTheEnvironmentSays) {
  _env.set("MEMORY_RETENTION_ENABLED", "false").set("MEMORY_DEDUP_ENABLED", "false").set(
      "MEMORY_RETENTION_CRON_DAY", "someday");
  const MemoryMaintenanceSettings settings = MemoryMaintenanceSettings::create(
      {.dedupe_enabled = true, .similarity_threshold = 0.8, .cron_day = "Monday", .cron_hour = 5, .retention_days = 30});

  const MemoryMaintenanceSchedulerKeys receipt = register_(config_of("elasticsearch", HISTORY_DB), shared(settings));

  ASSERT_EQ(receipt, MemoryMaintenanceSchedulerKeys(Keys{store_key(), history_key()}));
  ASSERT_EQ(built().size(), 2u);
  for (const BuiltRunner& runner : built()) EXPECT_EQ(runner.settings, settings);
  for (const std::string& key : {store_key(), history_key()}) {
    const auto scheduler = detail::registered_scheduler(key);
    ASSERT_NE(scheduler, nullptr);
    EXPECT_EQ(scheduler->settings(), settings);
    EXPECT_EQ(scheduler->runner().name, "_runner");
  }
  EXPECT_TRUE(release_memory_maintenance_scheduler(receipt));
}

TEST_F(MemoryMaintenanceRegistration, EqualConfigurationsShareSchedulersUntilTheLastRelease) {
  const MemoryMaintenanceSchedulerKeys first = register_(config_of("elasticsearch", HISTORY_DB), shared(retention_on()));
  const MemoryMaintenanceSchedulerKeys second = register_(config_of("elasticsearch", HISTORY_DB), shared(retention_on()));
  EXPECT_EQ(first, second);
  const auto vector = detail::registered_scheduler(store_key());
  const auto history = detail::registered_scheduler(history_key());
  ASSERT_NE(vector, nullptr);
  ASSERT_NE(history, nullptr);

  EXPECT_FALSE(release_memory_maintenance_scheduler(first));
  EXPECT_EQ(detail::registered_scheduler(store_key()), vector);
  EXPECT_EQ(detail::registered_scheduler(history_key()), history);
  EXPECT_FALSE(vector->stop_requested());
  EXPECT_FALSE(history->stop_requested());

  EXPECT_TRUE(release_memory_maintenance_scheduler(second));
  EXPECT_EQ(detail::registered_scheduler(store_key()), nullptr);
  EXPECT_EQ(detail::registered_scheduler(history_key()), nullptr);
  EXPECT_TRUE(vector->stop_requested());
  EXPECT_TRUE(history->stop_requested());
}

TEST_F(MemoryMaintenanceRegistration, ReleasingAPairWhoseFirstKeyIsSharedHandsOverBothKeys) {
  const MemoryMaintenanceSchedulerKeys pair = register_(config_of("elasticsearch", HISTORY_DB), shared(retention_on()));
  // Another manager on the same store, without a history file: it shares the vector key only.
  const MemoryMaintenanceSchedulerKeys vector_only = register_(config_of("elasticsearch", ":memory:"), shared(retention_on()));
  ASSERT_EQ(vector_only, MemoryMaintenanceSchedulerKeys(store_key()));
  _registry_logs.clear();

  EXPECT_TRUE(release_memory_maintenance_scheduler(pair));
  EXPECT_EQ(_registry_logs.level_lines(),
            (std::vector<LogLine>{
                {LogLevel::debug, "memory_maintenance_scheduler_released scheduler_key=" + store_key() + " ref_count=1"},
                {LogLevel::debug, "memory_maintenance_scheduler_released scheduler_key=" + history_key() + " ref_count=0"},
            }));
  EXPECT_NE(detail::registered_scheduler(store_key()), nullptr);
  EXPECT_TRUE(release_memory_maintenance_scheduler(vector_only));
  EXPECT_EQ(detail::registered_scheduler(store_key()), nullptr);
}

TEST_F(MemoryMaintenanceRegistration, ReceiptsWithoutKeysReleaseNothing) {
  const MemoryMaintenanceSchedulerKeys receipt = register_(config_of("elasticsearch", ":memory:"), shared(retention_on()));
  _registry_logs.clear();

  EXPECT_FALSE(release_memory_maintenance_scheduler(std::monostate{}));
  EXPECT_FALSE(release_memory_maintenance_scheduler(Keys{}));
  // An empty text is still one key to the registry, which knows no such key.
  EXPECT_FALSE(release_memory_maintenance_scheduler(std::string()));
  EXPECT_TRUE(_registry_logs.lines().empty());
  // The registration's own share is untouched: its release is the last one.
  EXPECT_NE(detail::registered_scheduler(store_key()), nullptr);
  // An empty key before a real one does not end the release.
  EXPECT_TRUE(release_memory_maintenance_scheduler(Keys{"", std::get<std::string>(receipt)}));
  EXPECT_EQ(detail::registered_scheduler(store_key()), nullptr);
}

TEST_F(MemoryMaintenanceRegistration, AReceiptNeverHoldsAKeyWhoseSchedulerDidNotStart) {
  // The first thread start fails (the vector-store target); later ones succeed.
  auto starts = std::make_shared<int>(0);
  detail::set_registry_scheduler_options(detail::MemoryMaintenanceSchedulerOptions{
      .clock = _clock, .poll_interval = 5ms, .before_thread_start = [starts] {
        if ((*starts)++ == 0) throw host::RuntimeError("can't start new thread");
      }});

  const MemoryMaintenanceSchedulerKeys first = register_(config_of("elasticsearch", HISTORY_DB), shared(retention_on()));
  EXPECT_EQ(first, MemoryMaintenanceSchedulerKeys(history_key()));
  EXPECT_TRUE(_registry_logs.contains("memory_maintenance_scheduler_start_failed scheduler_key=" + store_key() +
                                      " error_type=RuntimeError"));
  EXPECT_EQ(detail::registered_scheduler(store_key()), nullptr);

  // A second manager of the same targets now starts the vector-store scheduler.
  const MemoryMaintenanceSchedulerKeys second = register_(config_of("elasticsearch", HISTORY_DB), shared(retention_on()));
  ASSERT_EQ(second, MemoryMaintenanceSchedulerKeys(Keys{store_key(), history_key()}));
  const auto vector = detail::registered_scheduler(store_key());
  ASSERT_NE(vector, nullptr);

  // The first receipt gives up its history share only: the second manager's vector-store
  // scheduler keeps running.
  EXPECT_FALSE(release_memory_maintenance_scheduler(first));
  EXPECT_EQ(detail::registered_scheduler(store_key()), vector);
  EXPECT_FALSE(vector->stop_requested());
  EXPECT_NE(detail::registered_scheduler(history_key()), nullptr);

  EXPECT_TRUE(release_memory_maintenance_scheduler(second));
  EXPECT_EQ(detail::registered_scheduler(store_key()), nullptr);
  EXPECT_EQ(detail::registered_scheduler(history_key()), nullptr);
  EXPECT_TRUE(vector->stop_requested());
}

TEST_F(MemoryMaintenanceRegistration, NoSchedulerStartedMeansNothingToRelease) {
  detail::set_registry_scheduler_options(detail::MemoryMaintenanceSchedulerOptions{
      .clock = _clock, .before_thread_start = [] { throw host::RuntimeError("can't start new thread"); }});

  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      register_(config_of("elasticsearch", HISTORY_DB), shared(retention_on()))));
  EXPECT_EQ(built().size(), 2u);  // both targets were tried
}

TEST(MemoryMaintenanceSchedulerKeysCollapse, OneKeyIsPlainTextAndMoreStayAList) {
  EXPECT_EQ(_collapse_scheduler_keys({}), MemoryMaintenanceSchedulerKeys());
  EXPECT_EQ(_collapse_scheduler_keys({"a"}), MemoryMaintenanceSchedulerKeys(std::string("a")));
  EXPECT_EQ(_collapse_scheduler_keys({"a", "b"}), MemoryMaintenanceSchedulerKeys(Keys{"a", "b"}));
}

}  // namespace
}  // namespace runtime_registration_test
}  // namespace vesk_memory::memory_maintenance
