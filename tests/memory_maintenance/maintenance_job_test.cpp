// The maintenance job: which phases run, in what order, and how one phase's failure is kept
// from the other while a lost lease and cancellation end the run.
#include "vesk_memory/memory_maintenance/job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/time.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "support/fake_memory_client.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/maintenance_contracts/errors.hpp"
#include "vesk_memory/memory_maintenance/memory_maintenance.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using host::Json;
using test_support::LogLine;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using Calls = std::vector<std::string>;

// Ages in these tests count back from this instant, because the fixture's FixedClock hands it to
// the job. A lookback of 3 days therefore starts at 2024-05-29 12:00 UTC.
const host::UtcTime kNow =
    host::UtcTime{std::chrono::sys_days{std::chrono::year{2024} / 6 / 1}} + std::chrono::hours{12};

// A stored row of u1/a1, last retrieved `days_ago` days before kNow.
Chunk stored(std::string id, int days_ago) {
  const host::UtcTime retrieved = kNow - std::chrono::days{days_ago};
  return Chunk{.id = std::move(id),
               .content = "tea",
               .metadata = {{"role", "user"}, {"source", "u1"}, {"target", "a1"},
                            {"retrieved_at", host::format_iso_z(retrieved, 0)}}};
}

// The line names the cause, not the class alone: the host learns what to mend.
std::string phase_failed(const std::string& phase, const std::string& error_type, const std::string& cause) {
  // Tests compare whole log lines, so the spacing and field order here must match the job's output
  // exactly.
  return "memory_maintenance_phase_failed phase=" + phase + " error_type=" + error_type + " cause=" + cause +
         " fallback=empty_result";
}
const std::string MAINTENANCE_JOB_RETENTION_REFUSED = "retention_days must be at least 1";
const std::string MAINTENANCE_JOB_THRESHOLD_REFUSED = "similarity_threshold must be between 0.0 and 1.0";

class MaintenanceJobTest : public ::testing::Test {
 protected:
  MemoryMaintenanceRunResult run(MemoryMaintenanceRunArgs args) {
    // The coordinator writes into the scanner's call list, so one sequence shows where
    // "synchronize" falls among the renewals, scans and deletes. Separate lists would lose that
    // order.
    coordinator->calls = &scanner->calls;
    // Each call builds a new job while the fakes live as long as the fixture. A second run in the
    // same test therefore appends to the recorded calls, requests and searches unless the test
    // clears them.
    MemoryMaintenanceJob job({.memory_client = client, .scanner = scanner,
                              .mutation_coordinator = coordinator, .clock = &clock});
    return test_support::run_task(job.run(std::move(args)));
  }

  std::shared_ptr<test_support::FakeMaintenanceScanner> scanner =
      test_support::FakeMaintenanceScanner::create();
  std::shared_ptr<test_support::FakeMemoryClient> client =
      std::make_shared<test_support::FakeMemoryClient>();
  std::shared_ptr<test_support::FakeMutationCoordinator> coordinator =
      std::make_shared<test_support::FakeMutationCoordinator>();
  host::FixedClock clock{kNow};
  // Captures only what is logged under the job's own name. The retention phase logs under a
  // different name, so its start and finish lines don't show up in these expectations.
  test_support::LogCapture logs{"vesk_memory.memory_maintenance.job"};
};

// Both phases are off unless switched on, so passing only the lease callback must do no work. Even
// the lease is left alone, since a renewal would appear in the call list.
TEST_F(MaintenanceJobTest, WithBothPhasesOffNothingIsTouched) {
  scanner->pages = {{stored("m1", 200)}};

  const MemoryMaintenanceRunResult result = run({.renew_lease = scanner->renewer()});

  EXPECT_EQ(result, MemoryMaintenanceRunResult::empty());
  EXPECT_FALSE(result.has_failures());
  EXPECT_TRUE(scanner->calls.empty());
  EXPECT_TRUE(client->calls.empty());
  EXPECT_TRUE(logs.texts().empty());
}

TEST_F(MaintenanceJobTest, RetentionRunsBeforeDedupeOverTheSameScannerAndCoordinator) {
  // Page 1 serves both scans: retention deletes m1 (stale), dedupe then plans the two rows.
  scanner->pages = {{stored("m1", 200), stored("m2", 1)}};

  const MemoryMaintenanceRunResult result =
      run({.lookback_days = 0, .retention_enabled = true, .dedupe_enabled = true,
           .renew_lease = scanner->renewer()});

  // The first seven calls are retention: it scans page 1, finds page 2 empty, then deletes and
  // reports its one stale row. The rest is dedupe, which renews the lease again before its first
  // scan and several times between its steps.
  EXPECT_EQ(scanner->calls,
            (Calls{"renew", "scan_page", "renew", "scan_page", "renew", "delete_retention_candidates",
                   "synchronize", "renew", "scan_page", "renew", "renew", "renew", "scan_page",
                   "renew", "renew"}));
  // Requests 0 and 1 were retention's pages 1 and 2, so index 2 is the first request made by
  // dedupe.
  EXPECT_EQ(scanner->scan_requests[2].page, 1);  // dedupe starts its own scan
  EXPECT_EQ(result.retention().deleted_memories, 1);
  EXPECT_EQ(result.dedupe().processed_targets, 1);
  EXPECT_EQ(client->calls, (Calls{"search", "search"}));
  // The arguments leave the threshold out, so this pins the value that dedupe uses by default.
  EXPECT_EQ(client->searches[0].threshold, 0.65);
  EXPECT_FALSE(result.has_failures());
  EXPECT_EQ(result.history(), SQLiteHistoryRetentionRunResult{});
  EXPECT_EQ(result.history_error(), std::nullopt);
}

// No lease callback is passed here, and both phases still run to the end: renewal is optional.
TEST_F(MaintenanceJobTest, PhaseParametersReachTheirPhase) {
  scanner->pages = {{stored("m1", 120), stored("m2", 1)}};

  const MemoryMaintenanceRunResult result =
      run({.similarity_threshold = 0.5, .max_candidates_per_anchor = 1, .lookback_days = 3,
           .retention_days = 100, .retention_enabled = true, .dedupe_enabled = true});

  EXPECT_EQ(result.retention().deleted_memories, 1);  // 120 days unretrieved, over 100
  // Two requests per phase: page 1 with the rows and page 2, which is empty and ends the scan.
  ASSERT_EQ(scanner->scan_requests.size(), 4u);
  EXPECT_EQ(scanner->scan_requests[2].lookback_since, kNow - std::chrono::days{3});
  ASSERT_EQ(client->searches.size(), 2u);
  EXPECT_EQ(client->searches[0].threshold, 0.5);
  // max_candidates_per_anchor reaches the memory client as the search's top_k.
  EXPECT_EQ(client->searches[0].top_k, 1);

  // The fake still serves both rows after the earlier delete, so the u1/a1 partition holds 2 rows
  // against a limit of 1 and is skipped whole.
  const MemoryMaintenanceRunResult small = run({.max_target_memories = 1, .dedupe_enabled = true});

  EXPECT_EQ(small.dedupe().skipped_large_targets, 1);
}

TEST_F(MaintenanceJobTest, AFailedPhaseIsLoggedAndTheOtherStillRuns) {
  struct Case {
    const char* name;
    MemoryMaintenanceRunArgs args;
    // An empty optional means that the phase must finish without an error, which is checked as
    // strictly as a named one.
    std::optional<std::string> retention_error;
    std::optional<std::string> dedupe_error;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"retention refused",
       {.lookback_days = 0, .retention_days = 0, .retention_enabled = true, .dedupe_enabled = true},
       "ValueError", std::nullopt, {phase_failed("retention", "ValueError", MAINTENANCE_JOB_RETENTION_REFUSED)}},
      {"dedupe refused",
       {.similarity_threshold = 1.5, .retention_enabled = true, .dedupe_enabled = true},
       std::nullopt, "ValueError", {phase_failed("dedupe", "ValueError", MAINTENANCE_JOB_THRESHOLD_REFUSED)}},
      {"both refused",
       {.similarity_threshold = 1.5, .retention_days = 0, .retention_enabled = true,
        .dedupe_enabled = true},
       "ValueError", "ValueError",
       {phase_failed("retention", "ValueError", MAINTENANCE_JOB_RETENTION_REFUSED), phase_failed("dedupe", "ValueError", MAINTENANCE_JOB_THRESHOLD_REFUSED)}},
  };
  for (const Case& c : cases) {
    // The capture spans the whole test, so lines left from the previous case would break the exact
    // comparison below.
    logs.clear();
    scanner->pages = {{stored("m1", 1), stored("m2", 1)}};

    const MemoryMaintenanceRunResult result = run(c.args);

    EXPECT_EQ(result.retention_error(), c.retention_error) << c.name;
    EXPECT_EQ(result.dedupe_error(), c.dedupe_error) << c.name;
    EXPECT_TRUE(result.has_failures()) << c.name;
    std::vector<LogLine> expected;
    // In the case where both are refused, the lines must come in phase order, retention first,
    // each at error level.
    for (const std::string& line : c.lines) expected.push_back({LogLevel::error, line});
    EXPECT_EQ(logs.level_lines(), expected) << c.name;
    // A failed phase reports a default result, with its error name kept in a separate field. Zero
    // counters alone therefore don't tell a failure from a run that found nothing.
    if (c.retention_error) EXPECT_EQ(result.retention(), MemoryRetentionRunResult{}) << c.name;
    if (c.dedupe_error) {
      EXPECT_EQ(result.dedupe(), dedupe::SemanticMemoryDedupeRunResult{}) << c.name;
    } else {
      // What the dedupe phase returned: the two rows form one partition.
      EXPECT_EQ(result.dedupe(), (dedupe::SemanticMemoryDedupeRunResult{.processed_targets = 1}))
          << c.name;
    }
  }
}

TEST_F(MaintenanceJobTest, AnErrorRaisedInsideAPhaseIsNamedByItsClass) {
  scanner->pages = {{stored("m1", 200)}};
  // The fakes key scripted errors by call number, counting from 1, so this one hits the first
  // delete. By then retention has finished scanning, and dedupe must still make its own scan
  // afterwards.
  scanner->delete_errors[1] = std::make_exception_ptr(host::TimeoutError("store timed out"));

  const MemoryMaintenanceRunResult result =
      run({.lookback_days = 0, .retention_enabled = true, .dedupe_enabled = true});

  // The recorded name is the bare class name, without the host namespace.
  EXPECT_EQ(result.retention_error(), "TimeoutError");
  EXPECT_EQ(result.dedupe_error(), std::nullopt);
  EXPECT_EQ(result.dedupe().processed_targets, 1);
}

// Unlike a phase's own error, a lost lease isn't turned into an error field: it leaves the job as
// an exception. Otherwise dedupe would go on working without the lease.
TEST_F(MaintenanceJobTest, ALostLeaseEndsTheRunWithoutARecordOrALine) {
  struct Case {
    const char* name;
    std::deque<bool> answers;
    Calls calls;
  };
  // No pages are set, so retention needs one renewal and one scan before it ends. With answers
  // true then false, the second renewal is thus the first step of dedupe, which stops before it
  // scans.
  const Case cases[] = {
      // Dedupe never starts: it would renew and scan first.
      {"in retention", {false}, {"renew"}},
      {"in dedupe after retention", {true, false}, {"renew", "scan_page", "renew"}},
  };
  for (const Case& c : cases) {
    logs.clear();
    // The call list is compared exactly for each case, so it has to start empty.
    scanner->calls.clear();
    scanner->renew_answers = c.answers;

    EXPECT_THROW(run({.retention_enabled = true, .dedupe_enabled = true,
                      .renew_lease = scanner->renewer()}),
                 MemoryMaintenanceLeaseLostError)
        << c.name;

    EXPECT_EQ(scanner->calls, c.calls) << c.name;
    EXPECT_TRUE(logs.texts().empty()) << c.name;
  }
}

TEST_F(MaintenanceJobTest, CancellationPassesThroughSilently) {
  // Cancellation strikes the first scan, which belongs to retention. The single recorded call
  // shows that dedupe wasn't started, and no phase failure is logged.
  scanner->scan_errors[1] = std::make_exception_ptr(host::CancelledError());

  EXPECT_THROW(run({.retention_enabled = true, .dedupe_enabled = true}), host::CancelledError);

  EXPECT_EQ(scanner->calls, Calls{"scan_page"});
  EXPECT_TRUE(logs.texts().empty());
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
