// One scheduled maintenance run: what it builds from its inputs, when it skips the vector
// phase, which coordinator the job gets, and that everything it built is released in order on
// every exit (result, error, lost lease, cancellation) without changing the outcome.
#include "vesk_memory/memory_maintenance/runtime/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/sync.hpp"
#include "host/time.hpp"
#include "host/value.hpp"
#include "memory_maintenance/runtime_fakes.hpp"
#include "support/ends_cancelled.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "support/log_capture.hpp"
#include "support/maintenance_runtime_factories.hpp"
#include "support/run_task.hpp"
#include "support/settle.hpp"
#include "vesk_memory/maintenance_contracts/errors.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"

namespace vesk_memory::memory_maintenance {
namespace runtime_run_test {
namespace {

using builder::MemoryConfigInput;
using host::Value;
using runtime_testing::Calls;
using runtime_testing::CleanableMemoryClient;
using runtime_testing::ClosableKnowledgeClient;
using test_support::LogLine;
using vesk_core::Chunk;
using vesk_core::LogLevel;

// The fixture's capture listens to this logger alone, so the log expectations below do not include
// what the scheduler or the orchestrator write under their own logger names.
constexpr const char* kRuntimeLogger = "vesk_memory.memory_maintenance.runtime";
// The lease-unavailable test spells this value out in its expected log line, so the two must
// change together.
constexpr const char* kVectorKey = "memory-maintenance:vk";
// How long a test waits for a fake to be reached before it fails instead of hanging.
constexpr std::chrono::seconds kArrivalDeadline{30};

// The clean-up's four steps as the fakes record them.
const Calls kRelease = {"release"};
// Recorded only when the knowledge client was built, so runs that stop earlier or have no graph
// section expect a clean-up without it.
const Calls kGraphClose = {"graph.aclose"};
// The scanner's step carries no prefix in the record, unlike those of the graph and the memory
// client.
const Calls kScannerClose = {"close"};
// The memory client is built before the scanner, so this step is expected even when the scanner
// builder throws. Only a failing client factory leaves it out.
const Calls kClientCleanup = {"client._cleanup_runtime_resources"};

// Appends the parts in argument order. The result is compared with a record as a whole, so it
// fixes the order of the calls and also rules out extra ones.
Calls joined(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The calls after the last "<name>" (the clean-up's share of the record).
Calls after_last(const Calls& record, const std::string& name) {
  // The search runs backwards, and `base()` of the reverse iterator points one past the match, so
  // the slice starts after the last occurrence. For {"acquire", "release", "close"} and "release"
  // it gives {"close"}.
  auto it = std::find(record.rbegin(), record.rend(), name);
  // A name that does not occur gives the whole record rather than an empty one, so a failed
  // comparison shows everything that did happen.
  return it == record.rend() ? record : Calls(it.base(), record.end());
}

// The section has content because an empty `knowledge_graph` map counts as having no graph, which
// one of the coordinator tests below checks.
Value graph_section() { return Value::map({{"graph_data_store", Value::map({{"provider", "neo4j"}})}}); }

Value config_with_graph() {
  return Value::map({{"memory_store", Value::map({{"provider", "elasticsearch"}})}, {"knowledge_graph", graph_section()}});
}

// With this configuration neither the extractor nor the knowledge client is built, so the record
// holds calls of the scanner and the memory client only.
Value config_without_graph() {
  return Value::map({{"memory_store", Value::map({{"provider", "elasticsearch"}})}});
}

// A stored row of u1/a1 last retrieved `days_ago` days ago (system clock: the job's).
Chunk stored(std::string id, int days_ago) {
  // `retrieved_at` is the only time in the row, so it alone carries the age.
  const host::UtcTime retrieved = host::system_clock().now() - std::chrono::days{days_ago};
  return Chunk{.id = std::move(id),
               .content = "tea",
               .metadata = {{"role", "user"}, {"source", "u1"}, {"target", "a1"},
                            {"retrieved_at", host::format_iso_z(retrieved, 0)}}};
}

// Only the switch is set; the age limit stays at its default. The tests rely on that default
// deleting a row of 200 days and keeping one of 1 day.
MemoryMaintenanceSettings retention_on() { return MemoryMaintenanceSettings::create({.retention_enabled = true}); }

// The payload of a configuration given as a plain map.
Value payload(const MemoryConfigInput& config) { return std::get<Value>(config); }

// The arguments of one call to the memory client factory, kept by value so that a test can compare
// them after the run has ended.
struct ClientFactoryCall {
  std::optional<std::string> api_key;
  std::optional<std::string> instruction;
  std::optional<std::string> host;
  MemoryConfigInput config;
};

// Drives real runners over fakes that share one call record, so the order of steps across scanner,
// graph and memory client can be checked as a single list. The builders read the fixture's fields
// at the moment a run calls them, which lets a test swap a fake or set an error after the runner
// was built.
class MaintenanceRunTest : public ::testing::Test {
 protected:
  // Fresh fakes over a scanner offering `capabilities`, all recording into its calls.
  void use_scanner(test_support::FakeScannerCapabilities capabilities) {
    // The client and the graph hold a pointer into the old scanner's record, so they are replaced
    // together with it. Kept as they were, they would write to a record that may already be
    // destroyed.
    scanner = test_support::FakeMaintenanceScanner::create(capabilities);
    client = std::make_shared<CleanableMemoryClient>(&scanner->calls);
    graph = std::make_shared<ClosableKnowledgeClient>(&scanner->calls);
  }

  // The one record every fake writes to.
  Calls& calls() { return scanner->calls; }

  // Both keys are equal here, so a test about which of them is used has to set them apart itself.
  detail::MemoryMaintenanceRunnerInputs inputs(MemoryConfigInput config = config_with_graph()) {
    return {.api_key = "key-1",
            .instruction = "keep facts",
            .host = "http://memory",
            .config = std::make_shared<const MemoryConfigInput>(std::move(config)),
            .scheduler_key = kVectorKey,
            .vector_scheduler_key = kVectorKey};
  }

  // A vector-store runner over `scanner`; an SQLite history runner when `with_scanner` is false.
  MemoryMaintenanceRunner runner(detail::MemoryMaintenanceRunnerInputs runner_inputs,
                                 MemoryMaintenanceSettings settings = retention_on(), bool with_scanner = true) {
    // Left empty, the builder tells the runner that it has no vector phase; the choice is made by
    // this alone, not by a separate flag.
    MemoryMaintenanceScannerBuilder builder;
    if (with_scanner) {
      builder = [this]() -> std::shared_ptr<BaseMemoryMaintenanceStoreScanner> {
        // Counted before the possible throw, so `scanner_builds` includes failed attempts.
        ++scanner_builds;
        if (scanner_error) std::rethrow_exception(scanner_error);
        return scanner;
      };
    }
    return _build_memory_maintenance_runner(
        {.inputs = std::move(runner_inputs), .settings = std::move(settings), .scanner_builder = std::move(builder)});
  }

  // Each call to `fn` starts a new run, and the helper drives it to its end. An error of the run
  // is thrown from here, which is what the EXPECT_THROW checks rely on.
  MemoryMaintenanceRunResult run(const MemoryMaintenanceRunner& r) { return test_support::run_task(r.fn()); }

  // Must stay declared before the client and the graph: members are initialised in this order, and
  // both take the address of the scanner's record. They are also destroyed in reverse, so the
  // record outlives them.
  std::shared_ptr<test_support::FakeMaintenanceScanner> scanner = test_support::FakeMaintenanceScanner::create();
  std::shared_ptr<CleanableMemoryClient> client = std::make_shared<CleanableMemoryClient>(&scanner->calls);
  std::shared_ptr<ClosableKnowledgeClient> graph = std::make_shared<ClosableKnowledgeClient>(&scanner->calls);

  int scanner_builds = 0;
  // Null lets the builder succeed; the other error fields below work the same way. They stay set
  // until a test resets them.
  std::exception_ptr scanner_error;
  std::vector<ClientFactoryCall> client_builds;
  std::exception_ptr client_error;
  // One configuration for each build. An empty list is how a test shows that a run did not get as
  // far as the graph objects.
  std::vector<MemoryConfigInput> extractor_builds;
  std::exception_ptr extractor_error;
  std::vector<MemoryConfigInput> knowledge_builds;
  std::exception_ptr knowledge_error;

  // Declared after the fields its lambdas use, so it is destroyed before them.
  test_support::ScopedMaintenanceRuntimeFactories factories{
      {.memory_client_factory =
           [this](std::optional<std::string> api_key, std::optional<std::string> instruction,
                  std::optional<std::string> host, MemoryConfigInput config) -> std::shared_ptr<clients::BaseMemoryClient> {
             client_builds.push_back({api_key, instruction, host, config});
             if (client_error) std::rethrow_exception(client_error);
             return client;
           },
       .text_to_graph_extractor_builder =
           [this](const MemoryConfigInput& config) -> std::shared_ptr<knowledge::BaseTextToGraphExtractor> {
             extractor_builds.push_back(config);
             if (extractor_error) std::rethrow_exception(extractor_error);
             return std::make_shared<runtime_testing::EmptyExtractor>();
           },
       .knowledge_client_builder =
           [this](const MemoryConfigInput& config) -> std::shared_ptr<knowledge::BaseKnowledgeClient> {
             knowledge_builds.push_back(config);
             if (knowledge_error) std::rethrow_exception(knowledge_error);
             // Each run gets the same graph client, so a test can set its failures and gates
             // beforehand and read its calls afterwards.
             return graph;
           }}};
  // Lines pile up over a whole test, so one with several runs clears the capture before the run it
  // wants to check.
  test_support::LogCapture logs{kRuntimeLogger};
};

// ---- Building and inputs -----------------------------------------------------------------------

TEST_F(MaintenanceRunTest, BuildingTheRunnerDoesNoWorkAndEachRunRebuildsFromTheSnapshot) {
  // One runner is built and run twice. Nothing may have been built before the first run, and two
  // of everything must exist after the second, so no run reuses what an earlier one built and then
  // closed.
  const MemoryMaintenanceRunner r = runner(inputs());

  EXPECT_EQ(r.name, "_runner");
  EXPECT_EQ(_describe_runner(r), "_runner");
  EXPECT_TRUE(client_builds.empty());
  EXPECT_EQ(scanner_builds, 0);

  run(r);
  run(r);

  ASSERT_EQ(client_builds.size(), 2u);
  EXPECT_EQ(client_builds[0].api_key, "key-1");
  EXPECT_EQ(client_builds[0].instruction, "keep facts");
  EXPECT_EQ(client_builds[0].host, "http://memory");
  EXPECT_EQ(payload(client_builds[0].config), config_with_graph());
  EXPECT_EQ(scanner_builds, 2);
  ASSERT_EQ(extractor_builds.size(), 2u);
  ASSERT_EQ(knowledge_builds.size(), 2u);
  // Index 1 is the second run: its configuration still equals the original, so the first run did
  // not change the snapshot.
  EXPECT_EQ(payload(extractor_builds[1]), config_with_graph());
  EXPECT_EQ(payload(knowledge_builds[1]), config_with_graph());
  EXPECT_EQ(scanner->lease_keys, (Calls{kVectorKey, kVectorKey}));
}

TEST_F(MaintenanceRunTest, TheLeaseIsTakenUnderTheVectorKeyElseTheSchedulerKey) {
  struct Case {
    const char* name;
    std::optional<std::string> vector_scheduler_key;
    std::string lease_key;
  };
  const Case cases[] = {
      {"vector key", "memory-maintenance:vector", "memory-maintenance:vector"},
      {"empty vector key", "", "sqlite-or-other"},
      {"no vector key", std::nullopt, "sqlite-or-other"},
  };
  for (const auto& c : cases) {
    // The scanner is shared by the cases and keeps adding keys, so the list is emptied to compare
    // exactly the one key of this run.
    scanner->lease_keys.clear();
    auto runner_inputs = inputs(config_without_graph());
    // Differs from the vector key of the first case, so the recorded key shows which of the two
    // was chosen.
    runner_inputs.scheduler_key = "sqlite-or-other";
    runner_inputs.vector_scheduler_key = c.vector_scheduler_key;

    run(runner(runner_inputs));

    EXPECT_EQ(scanner->lease_keys, (Calls{c.lease_key})) << c.name;
  }
}

// ---- Results -----------------------------------------------------------------------------------

TEST_F(MaintenanceRunTest, ARunWithTheLeaseReturnsTheJobsResultAndCleansUpInOrder) {
  // Both rows are scanned, but only m1, at 200 days, is past the limit, which gives 2 scanned and
  // 1 deleted below.
  scanner->pages = {{stored("m1", 200), stored("m2", 1)}};

  const MemoryMaintenanceRunResult result = run(runner(inputs()));

  EXPECT_EQ(result.retention().scanned_memories, 2);
  EXPECT_EQ(result.retention().deleted_memories, 1);
  EXPECT_FALSE(result.has_failures());
  // The graph follows the vector store: the deleted row's contribution is detached.
  EXPECT_NE(std::find(calls().begin(), calls().end(), "graph.delete:kg-memory-row:m1"), calls().end());
  EXPECT_EQ(calls().front(), "create_maintenance_lease");
  // The lease is given back while the scanner that created it is still open, and the memory client
  // goes last because it was built first.
  EXPECT_EQ(after_last(calls(), "graph.delete:kg-memory-row:m1"),
            joined({kRelease, kGraphClose, kScannerClose, kClientCleanup}));
  EXPECT_TRUE(logs.texts().empty());
}

TEST_F(MaintenanceRunTest, ALeaseHeldElsewhereSkipsTheVectorPhaseWithoutFailure) {
  // The stale row would be deleted if the phase ran, so the empty result below shows that it was
  // skipped.
  scanner->pages = {{stored("m1", 200)}};
  scanner->acquire_answers = {false};

  const MemoryMaintenanceRunResult result = run(runner(inputs()));

  EXPECT_EQ(result, MemoryMaintenanceRunResult::empty());
  EXPECT_FALSE(result.has_failures());
  // No release of a lease this run never held; the graph objects were never built.
  EXPECT_EQ(calls(), joined({{"create_maintenance_lease", "acquire"}, kScannerClose, kClientCleanup}));
  EXPECT_TRUE(extractor_builds.empty());
  EXPECT_TRUE(knowledge_builds.empty());
  // Losing the race for the lease is reported at info, whereas a scanner that cannot offer a lease
  // at all gets a warning in the next test.
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::info, "memory_maintenance_lease_unavailable scheduler_key=memory-maintenance:vk"}}));
}

TEST_F(MaintenanceRunTest, AScannerWithoutLeaseSupportIsNeverMaintained) {
  use_scanner({.lease = false});
  scanner->pages = {{stored("m1", 200)}};

  const MemoryMaintenanceRunResult result = run(runner(inputs()));

  EXPECT_EQ(result, MemoryMaintenanceRunResult::empty());
  // No lease is created and nothing is scanned, although a stale row was waiting; what was built
  // is still released.
  EXPECT_EQ(scanner->calls, joined({kScannerClose, kClientCleanup}));
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::warning, "memory_maintenance_skipped scanner=FakeMaintenanceScanner "
                                                      "reason=distributed_lease_unsupported"}}));
}

// Runs with an empty scanner builder, so no lease is taken and the only recorded call is the
// memory client's clean-up.
TEST_F(MaintenanceRunTest, AnSQLiteHistoryRunnerNeverBuildsAScannerAndReturnsTheHistoryPhasesResult) {
  struct Case {
    const char* name;
    bool retention_enabled;
    bool history_filled;
  };
  const Case cases[] = {{"retention on", true, true}, {"retention off", false, false}};
  for (const auto& c : cases) {
    calls().clear();
    auto runner_inputs = inputs(config_without_graph());
    runner_inputs.scheduler_key = "sqlite-history:/data/history.db";
    runner_inputs.vector_scheduler_key = std::nullopt;
    runner_inputs.sqlite_history_enabled = true;
    const auto settings = MemoryMaintenanceSettings::create({.retention_enabled = c.retention_enabled});

    const MemoryMaintenanceRunResult result = run(runner(runner_inputs, settings, /*with_scanner=*/false));

    EXPECT_EQ(scanner_builds, 0) << c.name;
    EXPECT_EQ(calls(), kClientCleanup) << c.name;
    // Only the history phase's share differs from the empty result: the fake client has no
    // engine, so the pass is declined with the skipped result.
    EXPECT_EQ(result, MemoryMaintenanceRunResult::empty().with_history(result.history(), std::nullopt)) << c.name;
    // With retention on, the history pass was attempted and declined, so `skipped` is true. With
    // retention off it was not attempted, and the field keeps its value from the empty result,
    // false.
    EXPECT_EQ(result.history().skipped, c.history_filled) << c.name;
    EXPECT_FALSE(result.has_failures()) << c.name;
  }
  // One client for each case: it is built even when retention is off.
  EXPECT_EQ(client_builds.size(), 2u);
}

// ---- The job's coordinator ---------------------------------------------------------------------

TEST_F(MaintenanceRunTest, WithoutAGraphSectionTheJobRunsWithoutACoordinator) {
  // Three ways to have no graph: no section, an empty section, and a typed configuration in place
  // of a plain map. The last is why this test does not use `payload`, which accepts only a map.
  const MemoryConfigInput configs[] = {config_without_graph(),
                                       Value::map({{"knowledge_graph", Value::map({})}}),
                                       builder::MemoryManagerConfig(Value::map({}))};
  for (const auto& config : configs) {
    calls().clear();
    scanner->pages = {{stored("m1", 200)}};
    // A queued retry is waiting, so the missing "load" and "resolve" below show that the queue is
    // left alone without a graph, not that it was empty.
    scanner->pending_retries = {{.record_id = "m9", .action = "delete", .memory = stored("m9", 1)}};

    const MemoryMaintenanceRunResult result = run(runner(inputs(config)));

    EXPECT_EQ(result.retention().deleted_memories, 1);
    EXPECT_TRUE(extractor_builds.empty());
    EXPECT_TRUE(knowledge_builds.empty());
    // No replay, no graph work, nothing queued.
    for (const char* absent : {"load", "persist", "resolve", "graph.aclose"}) {
      EXPECT_EQ(std::count(calls().begin(), calls().end(), absent), 0) << absent;
    }
    EXPECT_EQ(after_last(calls(), "delete_retention_candidates"),
              joined({kRelease, kScannerClose, kClientCleanup}));
  }
}

TEST_F(MaintenanceRunTest, WithoutARetryStoreTheJobGetsThePlainOrchestrator) {
  use_scanner({.retry_store = false});
  scanner->pages = {{stored("m1", 200)}};
  // The fake fails by source id, which is "kg-memory-row:" followed by the row's id, so each
  // detach of m1 fails while other rows would succeed.
  graph->failing = {"kg-memory-row:m1"};

  const MemoryMaintenanceRunResult result = run(runner(inputs()));

  // The failed detach is tried by the orchestrator and then given up: nothing is queued.
  EXPECT_EQ(result.retention().deleted_memories, 1);
  // A graph that could not be updated does not count as a failure of the run: the row has left the
  // store all the same.
  EXPECT_FALSE(result.has_failures());
  // The orchestrator makes three attempts at one detach. This number has to follow its limit on
  // attempts.
  EXPECT_EQ(std::count(scanner->calls.begin(), scanner->calls.end(), "graph.delete:kg-memory-row:m1"), 3);
  EXPECT_EQ(after_last(scanner->calls, "graph.delete:kg-memory-row:m1"),
            joined({kRelease, kGraphClose, kScannerClose, kClientCleanup}));
}

TEST_F(MaintenanceRunTest, WithARetryStoreQueuedRetriesReplayFirstAndNewFailuresAreQueued) {
  scanner->pages = {{stored("m1", 200)}};
  // m7 is not among the scanned rows, so its detach can only come from the replay.
  scanner->pending_retries = {{.record_id = "m7", .action = "delete", .memory = stored("m7", 300)}};
  graph->failing = {"kg-memory-row:m1"};

  const MemoryMaintenanceRunResult result = run(runner(inputs()));

  // The replay (through the plain orchestrator) comes before any maintenance work.
  const auto first_scan = std::find(calls().begin(), calls().end(), "scan_page");
  // Everything before the first scan: the replay loads, detaches and resolves m7, and then the job
  // renews the lease before it reads a page.
  EXPECT_EQ(Calls(calls().begin(), first_scan),
            (Calls{"create_maintenance_lease", "acquire", "load", "graph.delete:kg-memory-row:m7", "resolve", "renew"}));
  EXPECT_EQ(scanner->resolved, (std::vector<Calls>{{"m7"}}));
  // The job's coordinator is the durable wrapper: this run's failed detach is queued once.
  ASSERT_EQ(scanner->persisted.size(), 1u);
  // The repeated attempts at m1 end in a single queue entry, written only after the orchestrator
  // has given up.
  ASSERT_EQ(scanner->persisted[0].failed_deleted_memories.size(), 1u);
  EXPECT_EQ(scanner->persisted[0].failed_deleted_memories[0].id, "m1");
  EXPECT_EQ(result.retention().deleted_memories, 1);
  EXPECT_FALSE(result.has_failures());
  EXPECT_EQ(after_last(calls(), "persist"), joined({kRelease, kGraphClose, kScannerClose, kClientCleanup}));
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::info, "memory_maintenance_knowledge_retry_replayed loaded=1 resolved=1"}}));
}

// ---- Errors --------------------------------------------------------------------------------------

TEST_F(MaintenanceRunTest, AnErrorPropagatesAfterReleasingWhatWasBuilt) {
  // Each case breaks one builder, in the order in which a run calls them, and the expected
  // clean-up grows with what had been built by then.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Calls cleanup;  // the calls of the run, all of them
  };
  const auto value_error = [] { return std::make_exception_ptr(host::ValueError("broken")); };
  const Case cases[] = {
      {"client factory", [&] { client_error = value_error(); }, {}},
      {"scanner builder", [&] { scanner_error = value_error(); }, kClientCleanup},
      {"extractor builder", [&] { extractor_error = value_error(); },
       joined({{"create_maintenance_lease", "acquire"}, kRelease, kScannerClose, kClientCleanup})},
      {"knowledge client builder", [&] { knowledge_error = value_error(); },
       joined({{"create_maintenance_lease", "acquire"}, kRelease, kScannerClose, kClientCleanup})},
  };
  for (const auto& c : cases) {
    calls().clear();
    // The errors stay in the fixture from case to case. They are reset before `arrange` so that
    // only this case's builder throws.
    client_error = scanner_error = extractor_error = knowledge_error = nullptr;
    scanner->pages = {{stored("m1", 200)}};
    c.arrange();

    EXPECT_THROW(run(runner(inputs())), host::ValueError) << c.name;

    EXPECT_EQ(calls(), c.cleanup) << c.name;
  }
}

TEST_F(MaintenanceRunTest, AnAcquireErrorPropagatesWithoutARelease) {
  // The lease scanner writes to its own record, so the memory client is rebuilt below to write to
  // the same one; otherwise the order between the two could not be compared.
  Calls lease_calls;
  auto lease_scanner = std::make_shared<runtime_testing::LeaseScanner>(&lease_calls);
  lease_scanner->acquire_error = std::make_exception_ptr(host::TimeoutError("lock index"));
  client = std::make_shared<CleanableMemoryClient>(&lease_calls);
  MemoryMaintenanceRunner r = _build_memory_maintenance_runner(
      {.inputs = inputs(), .settings = retention_on(), .scanner_builder = [lease_scanner] { return lease_scanner; }});

  EXPECT_THROW(run(r), host::TimeoutError);

  // Acquire threw, so the run does not hold the lease and must not release it; the scanner and the
  // client are closed as usual.
  EXPECT_EQ(lease_calls, joined({{"create_maintenance_lease", "acquire"}, kScannerClose, kClientCleanup}));
}

TEST_F(MaintenanceRunTest, ALostLeaseEndsTheRunAndStillReleasesTheKnowledgeClient) {
  scanner->pages = {{stored("m1", 200)}};
  // The first renewal reports that the lease is gone. It comes before the first page is read, so
  // the stale row is not scanned or deleted.
  scanner->renew_answers = {false};

  EXPECT_THROW(run(runner(inputs())), MemoryMaintenanceLeaseLostError);

  // The (empty) replay ran; the job then stopped at its first lease check.
  EXPECT_EQ(calls(), joined({{"create_maintenance_lease", "acquire", "load", "renew"}, kRelease, kGraphClose,
                             kScannerClose, kClientCleanup}));
}

TEST_F(MaintenanceRunTest, AFailingCleanUpChangesNeitherTheResultNorTheError) {
  const auto close_failure = std::make_exception_ptr(host::OSError("socket"));
  // One warning for each failing step, in clean-up order, so a step that fails does not stop the
  // ones after it. The graph fake throws a different type from the other two, which shows that
  // each line names its own error.
  const std::vector<LogLine> cleanup_warnings = {
      {LogLevel::warning, "memory_maintenance_runtime_cleanup_failed resource=memory_maintenance_knowledge_client "
                          "method=aclose error_type=RuntimeError"},
      {LogLevel::warning, "memory_maintenance_runtime_cleanup_failed resource=memory_maintenance_scanner "
                          "method=close error_type=OSError"},
      {LogLevel::warning, "memory_maintenance_runtime_cleanup_failed resource=memory_maintenance_memory_client "
                          "method=_cleanup_runtime_resources error_type=OSError"}};
  scanner->pages = {{stored("m1", 200)}};
  // The reference result, taken while each clean-up step still succeeds.
  const MemoryMaintenanceRunResult clean = run(runner(inputs()));

  // The same run again, every clean-up step failing.
  scanner->pages = {{stored("m1", 200)}};
  scanner->close_error = close_failure;
  client->script.error = close_failure;
  graph->aclose_error = std::make_exception_ptr(host::RuntimeError("bolt"));
  // Without this the capture could still hold lines from the run before, and the exact comparison
  // below covers only one run.
  logs.clear();

  const MemoryMaintenanceRunResult failed_cleanup = run(runner(inputs()));

  EXPECT_EQ(failed_cleanup, clean);
  EXPECT_EQ(logs.level_lines(), cleanup_warnings);

  // And on the error path: the lost lease is still what the run raises.
  scanner->pages = {{stored("m1", 200)}};
  // The clean-up errors set above are still in place, so this run has two kinds of failure: the
  // lost lease and the three closing steps.
  scanner->renew_answers = {false};
  logs.clear();

  EXPECT_THROW(run(runner(inputs())), MemoryMaintenanceLeaseLostError);
  EXPECT_EQ(logs.level_lines(), cleanup_warnings);
}

// ---- Cancellation (the scheduler's time limit) ---------------------------------------------------

TEST_F(MaintenanceRunTest, ACancelledRunStillCleansUpEverythingInOrder) {
  scanner->pages = {{stored("m1", 200)}};
  // This event is not set anywhere, so the detach waits at the gate and only the cancellation can
  // end the run.
  host::Event never;
  graph->delete_gate = &never;
  const MemoryMaintenanceRunner r = runner(inputs());
  bool cancelled = false;

  auto scenario = [&]() -> host::Task<void> {
    // Started as a task of its own, so the scenario can go on beside it and cancel it at a known
    // point.
    host::TaskHandle<MemoryMaintenanceRunResult> run_task = host::create_task(r.fn());
    // The job is synchronising the graph (the deadline only keeps a broken run from hanging).
    co_await host::wait_for(graph->delete_arrived.wait(), kArrivalDeadline);
    run_task.cancel();
    cancelled = co_await test_support::ends_cancelled(run_task);
  };
  test_support::run_task(scenario());

  EXPECT_TRUE(cancelled);
  // The interrupted detach is neither tried again nor queued: the release follows it directly,
  // with no "persist" between them.
  EXPECT_EQ(after_last(calls(), "graph.delete:kg-memory-row:m1"),
            joined({kRelease, kGraphClose, kScannerClose, kClientCleanup}));
}

TEST_F(MaintenanceRunTest, ACancellationDuringTheCleanUpWaitsForItsEnd) {
  // At 1 day the row is kept, so there is nothing to detach and the run goes on to its clean-up
  // undisturbed.
  scanner->pages = {{stored("m1", 1)}};
  host::Event gate;
  graph->aclose_gate = &gate;
  const MemoryMaintenanceRunner r = runner(inputs());
  // Stays empty if the scenario ends before reading it, so the check below fails in that case
  // instead of passing by default.
  std::optional<bool> done_before_gate;
  bool cancelled = false;

  auto scenario = [&]() -> host::Task<void> {
    host::TaskHandle<MemoryMaintenanceRunResult> run_task = host::create_task(r.fn());
    // The clean-up is releasing the knowledge client.
    co_await host::wait_for(graph->aclose_arrived.wait(), kArrivalDeadline);
    run_task.cancel();
    // Lets the loop deliver the cancellation before `done` is read. Read at once, the task would
    // look unfinished whether or not the clean-up was protected.
    co_await test_support::settle();
    done_before_gate = run_task.done();
    // Must come after the reading above: from here on the clean-up can finish, and the run may
    // end.
    gate.set();
    cancelled = co_await test_support::ends_cancelled(run_task);
  };
  test_support::run_task(scenario());

  // The cancellation is put off, not swallowed: once the clean-up is over, the run still ends as
  // cancelled.
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(done_before_gate, false);
  // The hook was not interrupted, and the steps after it still ran.
  EXPECT_EQ(after_last(calls(), "release"), joined({kGraphClose, kScannerClose, kClientCleanup}));
}

// ---- The scanner requirement ---------------------------------------------------------------------

TEST(MaintenanceScannerRequirement, ASupportedStoreGivesItsScannerAndAnyOtherConfigurationIsRefused) {
  const Value es = Value::map({{"provider", "elasticsearch"},
                               {"config", Value::map({{"collection_name", "memories"}, {"host", "quarrynode"}, {"port", 9200}})}});
  auto scanner = _require_memory_maintenance_store_scanner(Value::map({{"memory_store", es}}));
  EXPECT_NE(dynamic_cast<ElasticsearchMemoryMaintenanceScanner*>(scanner.get()), nullptr);

  // No configuration at all, one without a memory store, and one whose provider has no scanner;
  // the three are refused with the same message.
  const MemoryConfigInput refused[] = {std::monostate{}, Value::map({}),
                                       Value::map({{"memory_store", Value::map({{"provider", "tessera"}})}})};
  for (const auto& config : refused) {
    // Caught by hand because the message is checked as well as the type. An error of another type
    // is not caught here and fails the test.
    try {
      _require_memory_maintenance_store_scanner(config);
      ADD_FAILURE() << "no error";
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.message(), "Memory maintenance requires a supported vector-store configuration.");
    }
  }
}

}  // namespace
}  // namespace runtime_run_test
}  // namespace vesk_memory::memory_maintenance
