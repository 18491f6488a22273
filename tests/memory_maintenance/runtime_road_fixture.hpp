// The stage of the scheduled-maintenance road tests: the memory store (the Elasticsearch
// stand-in, or the embedded store in a file), the Neo4j and OpenAI-compatible stand-ins, a
// history database file already holding old rows, and the schedulers' clock pinned one minute
// before this week's slot, which is the current minute.
//
//   RuntimeRoad road;                                    // (a test fixture; RuntimeRoads runs
//                                                        //  a test on every memory road)
//   auto manager = road.manager();                       // registers both schedulers
//   ... add rows, road.backdate(id, std::chrono::days{200}) ...
//   road.clock->set(road.slot);                          // the slot is due: both threads run
//   EXPECT_TRUE(road.close_last_owner(*manager));        // both threads have ended
//
// Only the schedulers read the pinned clock; retention cutoffs and back-dated rows use the
// real one, so "200 days ago" means the same to the test and to the run.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/time.hpp"
#include "host/value.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "sqlite/connection.hpp"
#include "memory_maintenance/scheduler_fixtures.hpp"
#include "memory_maintenance/sqlite_history_support.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/env.hpp"
#include "support/graph_component.hpp"
#include "support/graph_extraction_responder.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/neo4j_server.hpp"
#include "support/openai_server.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/memory_maintenance/runtime/registration.hpp"
#include "vesk_memory/memory_maintenance/scheduler_registry.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/entry.hpp"
#include "vesk_memory/memory_maintenance/store/embedded_retry.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory::memory_maintenance::road_test {

using namespace std::chrono_literals;

inline constexpr int DIMS = 64;
inline constexpr const char* AGENT = "concierge";
inline const std::string INDEX = "road_memories";
// History rows written before this process: the first pass stamped them this long ago.
inline constexpr auto LEGACY_AGE = std::chrono::days{200};
inline constexpr int LEGACY_ROWS = 3;

// The graph source of a memory row.
inline std::string source_of(const std::string& memory_id) { return "kg-memory-row:" + memory_id; }

// Where the memories live.
enum class MemoryRoad { elasticsearch, embedded_file };

inline std::string memory_road_name(MemoryRoad road) {
  return road == MemoryRoad::elasticsearch ? "elasticsearch" : "embedded_file";
}

// One run of `runner`, counted in `ended` when it has ended, whatever its outcome.
inline host::Task<MemoryMaintenanceRunResult> counted_run(host::Task<MemoryMaintenanceRunResult> run,
                                                          std::shared_ptr<std::atomic<int>> ended) {
  std::exception_ptr failure;
  std::optional<MemoryMaintenanceRunResult> result;
  try {
    result.emplace(co_await std::move(run));
  } catch (...) {
    failure = std::current_exception();
  }
  ended->fetch_add(1);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

class RuntimeRoad : public ::testing::Test {
 protected:
  explicit RuntimeRoad(MemoryRoad road = MemoryRoad::elasticsearch) : memory_road(road) {
    openai.set_chat_responder(test_support::graph_extraction_reply);
    detail::set_registry_scheduler_options(
        detail::MemoryMaintenanceSchedulerOptions{.clock = clock, .poll_interval = 5ms});
    // The library's own runners, each memory-store run counted as it ends.
    detail::set_memory_maintenance_runner_builder([ended = vector_runs](BuildMemoryMaintenanceRunnerArgs args) {
      const bool vector_work = static_cast<bool>(args.scanner_builder);
      MemoryMaintenanceRunner runner = _build_memory_maintenance_runner(std::move(args));
      if (vector_work) runner.fn = [inner = runner.fn, ended] { return counted_run(inner(), ended); };
      return runner;
    });
  }

  ~RuntimeRoad() override {
    _shutdown_all_memory_maintenance_schedulers();
    detail::set_memory_maintenance_runner_builder(nullptr);
    detail::set_registry_scheduler_options(std::nullopt);
  }

  void SetUp() override {
    if (!test_support::graph_component_linked()) GTEST_SKIP() << test_support::NO_GRAPH_COMPONENT;
    seed_legacy_history();
  }

  // Runs the loop-close hooks of what the managers' engines left on the test's loop.
  void TearDown() override { loop.close(); }

  // The engine's history file as an older process left it: rows that the retention pass of
  // long ago stamped with its own start time, and nothing deleted then.
  void seed_legacy_history() {
    history.insert_history(legacy_history_ids());
    const SQLiteHistoryRetentionRunResult seeded =
        history.store().run({.retention_days = 90, .run_started_at = host::system_clock().now() - LEGACY_AGE});
    ASSERT_EQ(seeded.backfilled_history_rows, LEGACY_ROWS);
    ASSERT_EQ(seeded.deleted_history_rows, 0);
  }

  static std::vector<std::string> legacy_history_ids() {
    return testing_support::HistoryFile::ids(LEGACY_ROWS, 0, "legacy-");
  }

  // A new configuration object, equal to every other this fixture builds: the same stand-ins,
  // the same invokers, the same history file.
  builder::MemoryManagerConfig config() const {
    builder::MemoryManagerConfigBuilder builder;
    if (memory_road == MemoryRoad::elasticsearch) {
      builder.memory_store.register_("elasticsearch", host::Value::Map{{"host", es.base_url()},
                                                                       {"collection_name", INDEX},
                                                                       {"embedding_model_dims", DIMS}});
    } else {
      builder.memory_store.register_("memory", embedded_store_options().as_map());
    }
    builder.embedding.register_(em, {.embedding_dims = DIMS});
    builder.llm.register_(lm);
    builder.knowledge_graph.enable(lm, {.uri = neo4j.base_url(), .user = "neo4j", .password = "secret"});
    builder.conversation_store_path(history.path);
    return builder.build();
  }

  // Retention on (90 days), deduplication as asked, the weekly slot at `slot`.
  MemoryMaintenanceSettings settings(bool dedupe = false) const {
    static constexpr std::array<const char*, 7> WEEKDAYS = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    const auto day = std::chrono::floor<std::chrono::days>(slot);
    const std::chrono::hh_mm_ss time{slot - day};
    return MemoryMaintenanceSettings::create({.retention_enabled = true,
                                              .dedupe_enabled = dedupe,
                                              .cron_day = WEEKDAYS[std::chrono::weekday(day).c_encoding()],
                                              .cron_hour = static_cast<int>(time.hours().count()),
                                              .cron_minute = static_cast<int>(time.minutes().count()),
                                              .retention_days = 90});
  }

  std::unique_ptr<MemoryManager> manager(bool dedupe = false) const {
    return std::make_unique<MemoryManager>(
        MemoryManager::Options{.config = config(),
                               .maintenance_settings = std::make_shared<const MemoryMaintenanceSettings>(settings(dedupe))});
  }

  // Closes `manager`, the last owner of both schedulers, and waits for their threads to end,
  // so no run outlives the stand-ins. False when a thread is still alive at the deadline.
  bool close_last_owner(MemoryManager& manager) {
    std::vector<std::shared_ptr<detail::MemoryMaintenanceScheduler>> schedulers;
    for (const std::string& key : {vector_key(), history_key()}) {
      if (auto scheduler = detail::registered_scheduler(key)) schedulers.push_back(std::move(scheduler));
    }
    loop.run_until_complete(manager.aclose());
    return scheduler_test::eventually([&] {
      for (const auto& scheduler : schedulers) {
        if (scheduler->is_alive()) return false;
      }
      return true;
    });
  }

  std::string vector_key() const { return *build_memory_maintenance_scheduler_key_from_manager_config(config()); }
  std::string history_key() const { return build_sqlite_history_scheduler_key(history.path); }

  // One memory of `user` holding `text` as written, without inference.
  std::string add(MemoryManager& manager, const std::string& user, const std::string& text) {
    const std::vector<vesk_core::Chunk> rows = loop.run_until_complete(manager.add(
        {.user_id = user, .agent_id = AGENT, .messages = std::vector{vesk_inference::Message::user(text)},
         .infer = false}));
    if (rows.size() != 1) throw host::RuntimeError("expected one stored row for: " + text);
    return rows[0].id;
  }

  // The embedded store's options, as the configuration gives them.
  host::Value embedded_store_options() const {
    return host::Value::map({{"path", (store_dir.path() / "vectors.db").string()},
                             {"collection_name", INDEX},
                             {"embedding_model_dims", DIMS}});
  }

  // The embedded store: the live one the manager writes while it is open in this process.
  std::shared_ptr<mem0::MemoryVectorStore> embedded_store() const {
    return mem0::MemoryVectorStore::from_options(embedded_store_options());
  }

  // A stored row's metadata as it is now.
  host::Json stored_metadata(const std::string& id) const {
    if (memory_road == MemoryRoad::elasticsearch) return es.stored(INDEX, id)->source.at("metadata");
    const auto row = embedded_store()->get(id);
    if (!row) throw host::RuntimeError("no stored row " + id);
    return *row->payload;
  }

  // Moves a stored row's creation and update times `age` into the past.
  void backdate(const std::string& id, std::chrono::days age) {
    const std::string when = host::isoformat_utc(host::system_clock().now() - age);
    if (memory_road == MemoryRoad::elasticsearch) {
      host::Json source = es.stored(INDEX, id)->source;
      source["metadata"]["created_at"] = when;
      source["metadata"]["updated_at"] = when;
      es.put_document(INDEX, id, source);
      return;
    }
    host::Json payload = stored_metadata(id);
    payload["created_at"] = when;
    payload["updated_at"] = when;
    embedded_store()->update(id, std::nullopt, payload);
  }

  std::set<std::string> memory_ids() const {
    std::set<std::string> ids;
    if (memory_road == MemoryRoad::elasticsearch) {
      for (const std::string& id : es.document_ids(INDEX)) ids.insert(id);
      return ids;
    }
    for (const auto& row : embedded_store()->list({})) ids.insert(row.id);
    return ids;
  }

  // How many memory-store runs have ended, whatever their outcome.
  int vector_runs_ended() const { return vector_runs->load(); }

  // Every source that owns some stored node or relationship.
  std::set<std::string> graph_owners() const {
    std::set<std::string> owners;
    const auto graph = neo4j.snapshot();
    auto collect = [&](const host::Json& properties) {
      for (const host::Json& owner : properties.value("kg_owner_source_ids", host::Json::array()))
        owners.insert(owner.get<std::string>());
    };
    for (const auto& node : graph.nodes) collect(node.properties);
    for (const auto& relationship : graph.relationships) collect(relationship.properties);
    return owners;
  }

  // The names of the nodes `source` owns.
  std::set<std::string> names_owned_by(const std::string& source) const {
    std::set<std::string> names;
    for (const auto& node : neo4j.snapshot().nodes) {
      for (const host::Json& owner : node.properties.value("kg_owner_source_ids", host::Json::array())) {
        if (owner == source) names.insert(node.properties.value("name", ""));
      }
    }
    return names;
  }

  std::string stored_text(const std::string& id) const { return stored_metadata(id).at("data").get<std::string>(); }

  // How many vector-store runs have given their lease back (each does so after its last phase).
  int lease_releases() const {
    int count = 0;
    for (const auto& request : es.requests("delete")) {
      if (request.path.starts_with("/" + INDEX + "-vesk-memory-maintenance-lock/")) ++count;
    }
    return count;
  }
  bool lease_released() const { return lease_releases() > 0; }

  // The graph synchronisations queued for a later run.
  std::size_t queued_retries() const {
    if (memory_road == MemoryRoad::elasticsearch) {
      const std::string index = INDEX + "-vesk-memory-maintenance-retry";
      return es.index_exists(index) ? es.document_ids(index).size() : 0;
    }
    const std::string file = EmbeddedMaintenanceRetryStore::retry_file_of(
        std::filesystem::canonical(store_dir.path()).string() + "/vectors.db");
    if (!std::filesystem::exists(file)) return 0;
    return static_cast<std::size_t>(sqlite::as_int(
        sqlite::connect(file, std::chrono::seconds(5))->execute("SELECT count(*) FROM vesk_memory_maintenance_retry").begin()->at(0)));
  }

  std::set<std::string> history_ids() const {
    const std::vector<std::string> ids = history.history_ids();
    return {ids.begin(), ids.end()};
  }

  // Nothing of the machine's environment chooses a provider, a guardrail, maintenance or the
  // graph; the slot is read in UTC.
  test_support::LoopbackManagerEnv env;
  test_support::ScopedEnv zone_env{{"TZ", "UTC"}};
  const MemoryRoad memory_road;
  test_support::TempDir store_dir;
  test_support::ElasticsearchServer es;
  test_support::Neo4jServer neo4j;
  test_support::OpenAIServer openai;
  testing_support::HistoryFile history;
  std::shared_ptr<vesk_inference::HashingEMInvoker> em = std::make_shared<vesk_inference::HashingEMInvoker>(
      vesk_inference::HashingEMInvoker::Options{.dimensions = DIMS});
  std::shared_ptr<vesk_inference::OpenAILMInvoker> lm = std::make_shared<vesk_inference::OpenAILMInvoker>(
      vesk_inference::OpenAILMInvoker::Options{.model_name = "gpt-test", .api_key = "sk-test",
                                               .base_url = openai.base_url()});
  // This week's slot is the current minute; the schedulers see the minute before it first.
  const host::UtcTime slot = std::chrono::floor<std::chrono::minutes>(host::system_clock().now());
  std::shared_ptr<host::FixedClock> clock = std::make_shared<host::FixedClock>(slot - 1min);
  std::shared_ptr<std::atomic<int>> vector_runs = std::make_shared<std::atomic<int>>(0);
  host::EventLoop loop;
};

// A test on every memory road: one table of roads, one body.
class RuntimeRoads : public RuntimeRoad, public ::testing::WithParamInterface<MemoryRoad> {
 protected:
  RuntimeRoads() : RuntimeRoad(GetParam()) {}
};

}  // namespace vesk_memory::memory_maintenance::road_test
