// BM_ScheduledRunBesideWriters: the scheduler's own run (the registration's runner, on the
// scheduler's thread at its slot; retention on, so the history run moves an earlier history file
// over by its one VACUUM) beside 4 writers adding to one manager, as fast as each add is
// answered, on two roads: /embedded_file, the manager's store the embedded store file;
// /elasticsearch, its store the library's Elasticsearch store against the stand-in
// (support/elasticsearch_server.hpp), so the run also scans that index. The earlier history
// file (auto_vacuum off) holds 400,000 rows on both (VESK_BENCH_SCHEDULED_RUN_ROWS=<n> for
// another size). Reported: the slowest add while the run works ("slowest_add_during_ms") and in
// as long a time after it without one ("slowest_add_alone_ms"), the run's length ("run_s") and
// the adds made during it; a run one of whose phases ended in an error fails the benchmark.
// The must: the slowest add beside the run within 1 s of the slowest without it.
// Measured on /embedded_file (release build, 8 cores shared with other builds at load 14-16),
// one run each:
//   slowest_add_during_ms 524, slowest_add_alone_ms 765, run_s 27.9, adds_during 36,462
//   slowest_add_during_ms 624, slowest_add_alone_ms 435, run_s 25.3, adds_during 32,917
// Before the run's engine shared the manager's history (each engine opened the file on its own
// connection, so only the run's own writes were held aside): slowest_add_during_ms 3,837,
// slowest_add_alone_ms 195, run_s 63.0.
// Measured on both roads (release build, 8 cores shared with a CI run at load 6-10), one run each:
//   /embedded_file:  slowest_add_during_ms 263, slowest_add_alone_ms 612, run_s 18.0, adds_during 40,123
//                    slowest_add_during_ms 322, slowest_add_alone_ms 676, run_s 34.8, adds_during 45,352
//   /elasticsearch:  slowest_add_during_ms 567, slowest_add_alone_ms 173, run_s 22.9, adds_during 16,295
//                    slowest_add_during_ms 418, slowest_add_alone_ms 479, run_s 16.2, adds_during 12,699
//                    slowest_add_during_ms 428, slowest_add_alone_ms 384, run_s 16.4, adds_during 24,593
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/event_loop.hpp"
#include "host/value.hpp"
#include "host/task.hpp"
#include "host/time.hpp"
#include "host/uuid.hpp"
#include "scoped_bench_dir.hpp"
#include "sqlite/connection.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/loopback_manager_env.hpp"
#include "unused_language_model.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/memory_maintenance/runtime/registration.hpp"
#include "vesk_memory/memory_maintenance/scheduler_registry.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace {

namespace mm = vesk_memory::memory_maintenance;
using SteadyClock = std::chrono::steady_clock;

constexpr int SCHEDULED_RUN_WRITERS = 4;
constexpr int SCHEDULED_RUN_DIMS = 64;
constexpr int SCHEDULED_RUN_DEFAULT_ROWS = 400'000;

int scheduled_run_rows() {
  const char* given = std::getenv("VESK_BENCH_SCHEDULED_RUN_ROWS");
  return given != nullptr ? std::max(1, std::atoi(given)) : SCHEDULED_RUN_DEFAULT_ROWS;
}

// A history file as an earlier version made it: no lifecycle tables, auto_vacuum off.
void write_scheduled_run_earlier_history(const std::string& path, int count) {
  auto earlier = sqlite::connect(path, std::chrono::seconds(5));
  earlier->execute("PRAGMA journal_mode=WAL");
  earlier->execute(
      "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
      "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
  const std::string text = "The guest prefers green tea in the afternoon and a quiet table by the window";
  for (int first = 0; first < count; first += 10'000) {
    std::vector<sqlite::Params> rows;
    for (int i = first; i < std::min(count, first + 10'000); ++i)
      rows.push_back({host::uuid4(), host::uuid4(), text + " (" + std::to_string(i) + ")", text, std::string("ADD")});
    earlier->execute("BEGIN");
    earlier->executemany("INSERT INTO history (id, memory_id, old_memory, new_memory, event) VALUES (?, ?, ?, ?, ?)",
                         rows);
    earlier->execute("COMMIT");
  }
  earlier->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  earlier->close();
}

// Set once the history target's run has ended; `failed` when a phase of it ended in an error.
struct ScheduledRunEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  bool failed = false;
};

// The 4 writers until `keep_going` says stop: the slowest add, and how many were made.
struct WritersOutcome {
  SteadyClock::duration slowest{};
  int adds = 0;
};

host::Task<void> scheduled_run_writer(vesk_memory::MemoryManager& manager, int writer,
                                      std::function<bool()> keep_going, WritersOutcome& outcome) {
  while (keep_going()) {
    const auto start = SteadyClock::now();
    co_await manager.add({.user_id = "writer-" + std::to_string(writer),
                          .agent_id = "bench",
                          .messages = std::vector{vesk_inference::Message::user(
                              "writer " + std::to_string(writer) + " notes fact " + std::to_string(outcome.adds))},
                          .infer = false});
    outcome.slowest = std::max(outcome.slowest, SteadyClock::now() - start);
    ++outcome.adds;
  }
}

WritersOutcome scheduled_run_writers(host::EventLoop& loop, vesk_memory::MemoryManager& manager,
                                     const std::function<bool()>& keep_going) {
  WritersOutcome outcome;
  loop.run_until_complete([&]() -> host::Task<void> {
    std::vector<host::Task<void>> writers;
    for (int writer = 0; writer < SCHEDULED_RUN_WRITERS; ++writer)
      writers.push_back(scheduled_run_writer(manager, writer, keep_going, outcome));
    co_await host::gather(std::move(writers));
  }());
  return outcome;
}

double scheduled_run_ms(SteadyClock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

// Where the manager's memory store lives.
enum class ScheduledRunRoad { embedded_file, elasticsearch };

void BM_ScheduledRunBesideWriters(benchmark::State& state, ScheduledRunRoad road) {
  for (auto _ : state) {
    const bench::ScopedBenchDir scoped("vesk_scheduled_run_bench");
    // Outlives the manager and the scheduler, which both reach the store.
    std::optional<test_support::ElasticsearchServer> elasticsearch;
    if (road == ScheduledRunRoad::elasticsearch) elasticsearch.emplace();
    const std::string history = (scoped.path() / "history.db").string();
    write_scheduled_run_earlier_history(history, scheduled_run_rows());
    test_support::LoopbackManagerEnv env;

    auto clock = std::make_shared<host::FixedClock>(host::system_clock().now() - std::chrono::days{3});
    auto run_end = std::make_shared<ScheduledRunEnd>();
    mm::detail::set_registry_scheduler_options(
        mm::detail::MemoryMaintenanceSchedulerOptions{.clock = clock, .poll_interval = std::chrono::milliseconds(10)});
    // The registration's own runner; the bench only learns when the history run ended.
    mm::detail::set_memory_maintenance_runner_builder([run_end](mm::BuildMemoryMaintenanceRunnerArgs args) {
      const bool history_target = args.inputs.sqlite_history_enabled;
      mm::MemoryMaintenanceRunner runner = mm::_build_memory_maintenance_runner(std::move(args));
      return mm::MemoryMaintenanceRunner{
          .name = runner.name,
          .fn = [run_end, fn = runner.fn, history_target]() -> host::Task<mm::MemoryMaintenanceRunResult> {
            mm::MemoryMaintenanceRunResult result = co_await fn();
            if (history_target) {
              std::lock_guard lock(run_end->mutex);
              run_end->ended = true;
              run_end->failed = result.has_failures();
            }
            run_end->changed.notify_all();
            co_return result;
          }};
    });

    vesk_memory::builder::MemoryManagerConfigBuilder builder;
    builder.conversation_store_path(history);
    host::Value::Map section{{"collection_name", "bench"}, {"embedding_model_dims", SCHEDULED_RUN_DIMS}};
    if (elasticsearch) {
      section.insert_or_assign("host", elasticsearch->base_url());
      builder.memory_store.register_("elasticsearch", section);
    } else {
      section.insert_or_assign("path", (scoped.path() / "store.db").string());
      builder.memory_store.register_("memory", section);
    }
    builder.embedding.register_(std::make_shared<vesk_inference::HashingEMInvoker>(
                                    vesk_inference::HashingEMInvoker::Options{.dimensions = SCHEDULED_RUN_DIMS}),
                                {.embedding_dims = SCHEDULED_RUN_DIMS});
    builder.llm.register_(std::make_shared<vesk_bench::UnusedLanguageModel>());
    // The weekly slot is the next minute of the local clock the scheduler reads.
    const host::LocalDateTime slot = host::to_local(host::system_clock().now());
    const auto slot_day = std::chrono::floor<std::chrono::days>(slot.time);
    const std::chrono::hh_mm_ss<std::chrono::seconds> slot_time(
        std::chrono::floor<std::chrono::seconds>(slot.time - slot_day));
    static constexpr const char* WEEKDAYS[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    const std::chrono::weekday weekday{std::chrono::sys_days{slot_day.time_since_epoch()}};
    vesk_memory::MemoryManager manager(
        {.config = builder.build(),
         .maintenance_settings = std::make_shared<const mm::MemoryMaintenanceSettings>(
             mm::MemoryMaintenanceSettings::create({.retention_enabled = true,
                                                    .cron_day = WEEKDAYS[weekday.c_encoding()],
                                                    .cron_hour = static_cast<int>(slot_time.hours().count()),
                                                    .cron_minute = static_cast<int>(slot_time.minutes().count()),
                                                    .retention_days = 1}))});
    host::EventLoop loop;
    // The engine, its store and history opened before the run: a warm manager.
    scheduled_run_writers(loop, manager, [calls = 0]() mutable { return calls++ < SCHEDULED_RUN_WRITERS * 5; });

    const auto run_start = SteadyClock::now();
    clock->set(host::system_clock().now());
    const WritersOutcome during = scheduled_run_writers(loop, manager, [&] {
      std::lock_guard lock(run_end->mutex);
      return !run_end->ended;
    });
    const SteadyClock::duration run_length = SteadyClock::now() - run_start;
    const auto alone_until = SteadyClock::now() + run_length;
    const WritersOutcome alone =
        scheduled_run_writers(loop, manager, [&] { return SteadyClock::now() < alone_until; });
    state.SetIterationTime(std::chrono::duration<double>(run_length).count());
    state.counters["slowest_add_during_ms"] = scheduled_run_ms(during.slowest);
    state.counters["slowest_add_alone_ms"] = scheduled_run_ms(alone.slowest);
    state.counters["run_s"] = std::chrono::duration<double>(run_length).count();
    state.counters["adds_during"] = during.adds;
    state.counters["adds_alone"] = alone.adds;
    if (run_end->failed) state.SkipWithError("the scheduled run ended a phase in an error");
    loop.run_until_complete(manager.aclose());
    mm::_shutdown_all_memory_maintenance_schedulers();
    mm::detail::set_memory_maintenance_runner_builder(nullptr);
    mm::detail::set_registry_scheduler_options(std::nullopt);
  }
}
BENCHMARK_CAPTURE(BM_ScheduledRunBesideWriters, embedded_file, ScheduledRunRoad::embedded_file)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ScheduledRunBesideWriters, elasticsearch, ScheduledRunRoad::elasticsearch)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
