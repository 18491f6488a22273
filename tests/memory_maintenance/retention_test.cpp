/*
 * Checks the job that deletes memories not used since a cutoff, which is the run start minus the
 * retention days. The job asks for pages from 1 upward until one comes back empty, sorts each row
 * into counters, and gathers stale rows into batches of 100. A full batch is deleted during the
 * scan and the remainder after the empty page; rows that were really deleted are then reported to
 * the mutation coordinator. The lease is renewed before each scan and each delete, but not between
 * a delete and its report. Scanner and coordinator share one call list, which makes that order
 * testable.
 */
#include "vesk_memory/memory_maintenance/retention.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/time.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/maintenance_contracts/errors.hpp"

namespace vesk_memory::memory_maintenance {
namespace retention_test {
namespace {

using namespace std::chrono;
using host::Json;
using test_support::FakeMaintenanceScanner;
using test_support::FakeMutationCoordinator;
using test_support::LogLine;
using vesk_core::Chunk;
using vesk_core::LogLevel;

using Rows = std::vector<Chunk>;

// Every run here starts at this instant; with 90 days the cutoff is 2024-03-03T12:00:00.250000Z.
const host::UtcTime kRunStart =
    host::UtcTime{sys_days{2024y / June / 1}} + hours{12} + milliseconds{250};
// The stale and fresh helpers are built around this value, so they keep their meaning only in runs
// with 90 retention days.
const host::UtcTime kCutoff = kRunStart - days{90};

// Six fractional digits keep the quarter second of kRunStart and let a test place a marker one
// microsecond past the cutoff.
std::string iso(host::UtcTime instant) { return host::format_iso_z(instant, 6); }

// Role, source and target together let the job resolve the row's partition; without them the row
// is skipped before any other check. Keys in extra overwrite these.
Json owned(Json extra = Json::object()) {
  Json metadata = {{"role", "user"}, {"source", "u1"}, {"target", "a1"}};
  metadata.update(extra);
  return metadata;
}

Chunk row(std::string id, Json metadata) {
  return Chunk{.id = std::move(id), .content = "memory", .metadata = std::move(metadata)};
}

// The marker is the only time on the row, so the marker alone makes it stale.
Chunk stale(std::string id) {
  return row(std::move(id), owned({{"retrieved_at", iso(kCutoff - hours{1})}}));
}

Chunk fresh(std::string id) {
  return row(std::move(id), owned({{"retrieved_at", iso(kCutoff + hours{1})}}));
}

// Ids run from prefix0 upward, so "a" with 100 gives a0 to a99. Different prefixes keep the pages'
// ids apart.
Rows stale_rows(const std::string& prefix, int count) {
  Rows rows;
  for (int i = 0; i < count; ++i) rows.push_back(stale(prefix + std::to_string(i)));
  return rows;
}

std::vector<std::string> ids(const Rows& rows) {
  std::vector<std::string> out;
  for (const Chunk& r : rows) out.push_back(r.id);
  return out;
}

Rows concat(Rows a, const Rows& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fixture for runs with a fixed start time. The fake scanner reports each candidate as deleted
// unless a test scripts another result.
class RetentionJobTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeMaintenanceScanner> scanner = FakeMaintenanceScanner::create();
  std::shared_ptr<FakeMutationCoordinator> coordinator = std::make_shared<FakeMutationCoordinator>();
  test_support::LogCapture logs{"vesk_memory.memory_maintenance.retention"};

  // The run start is passed in rather than read from a clock, so cutoffs are exact. The lease
  // callback is also set, which is why "renew" appears in the expected call lists.
  MemoryRetentionRunResult run(int retention_days = 90, bool with_coordinator = true) {
    coordinator->calls = &scanner->calls;
    MemoryRetentionJob job({.scanner = scanner,
                            .mutation_coordinator = with_coordinator ? coordinator : nullptr});
    RetentionRunArgs args{.retention_days = retention_days,
                          .run_started_at = kRunStart,
                          .renew_lease = scanner->renewer()};
    return test_support::run_task(job.run(std::move(args)));
  }

  // Also checks that each request asks for 100 rows and sets no lookback, since a lookback would
  // hide the very rows that retention looks for. These must be EXPECT checks: ASSERT returns
  // without a value and can't be used in a function that returns one.
  std::vector<int> requested_pages() const {
    std::vector<int> pages;
    for (const ScanPageArgs& request : scanner->scan_requests) {
      EXPECT_EQ(request.page_size, 100);
      EXPECT_EQ(request.lookback_since, std::nullopt);
      pages.push_back(request.page);
    }
    return pages;
  }
};

TEST_F(RetentionJobTest, BatchesOfHundredSpanPagesAndTheRemainderGoesAfterTheEmptyPage) {
  const Rows page1 = stale_rows("a", 100), page2 = stale_rows("b", 100), page3 = stale_rows("c", 50);
  scanner->pages = {page1, page2, page3};

  const MemoryRetentionRunResult result = run();

  // Pages 1 and 2 each fill a batch exactly, so each is followed at once by a delete and a report.
  // The 50 rows of page 3 wait until page 4 turns out empty, hence two scans in a row before the
  // last delete.
  EXPECT_EQ(scanner->calls,
            (std::vector<std::string>{"renew", "scan_page", "renew", "delete_retention_candidates",
                                      "synchronize", "renew", "scan_page", "renew",
                                      "delete_retention_candidates", "synchronize", "renew",
                                      "scan_page", "renew", "scan_page", "renew",
                                      "delete_retention_candidates", "synchronize"}));
  EXPECT_EQ(requested_pages(), (std::vector<int>{1, 2, 3, 4}));
  ASSERT_EQ(scanner->delete_calls.size(), 3u);
  EXPECT_EQ(ids(scanner->delete_calls[0].candidates), ids(page1));
  EXPECT_EQ(ids(scanner->delete_calls[1].candidates), ids(page2));
  EXPECT_EQ(ids(scanner->delete_calls[2].candidates), ids(page3));
  // The cutoff is fixed once per run and doesn't drift from batch to batch.
  for (const auto& call : scanner->delete_calls) EXPECT_EQ(call.cutoff, kCutoff);
  EXPECT_EQ(result, (MemoryRetentionRunResult{.scanned_memories = 250,
                                              .resolved_memories = 250,
                                              .candidate_memories = 250,
                                              .deleted_memories = 250}));
}

TEST_F(RetentionJobTest, FirstBatchFillsOnTheSecondPagesTwentyFifthStaleRow) {
  // 75 stale rows a page, each followed by a fresh row for its first 25.
  Rows pages[2];
  Rows stale_of[2];
  for (int p = 0; p < 2; ++p) {
    // Each page holds 100 rows in the order s0, f0, up to s24, f24, then s25 to s74. Page 1 leaves
    // the batch at 75, so row s24 of page 2 brings it to 100.
    for (int i = 0; i < 75; ++i) {
      Chunk s = stale("p" + std::to_string(p) + "s" + std::to_string(i));
      // The copy must come before the move on the next line, or the expected list would receive a
      // moved-from row.
      stale_of[p].push_back(s);
      pages[p].push_back(std::move(s));
      if (i < 25) pages[p].push_back(fresh("p" + std::to_string(p) + "f" + std::to_string(i)));
    }
  }
  scanner->pages = {pages[0], pages[1]};

  run();

  ASSERT_EQ(scanner->delete_calls.size(), 2u);
  const Rows first_of_page2(stale_of[1].begin(), stale_of[1].begin() + 25);
  const Rows rest_of_page2(stale_of[1].begin() + 25, stale_of[1].end());
  // A batch may span two pages and keeps scan order: 75 rows of page 1, then 25 of page 2. The
  // other 50 go out after the empty third page.
  EXPECT_EQ(ids(scanner->delete_calls[0].candidates), ids(concat(stale_of[0], first_of_page2)));
  EXPECT_EQ(ids(scanner->delete_calls[1].candidates), ids(rest_of_page2));
  EXPECT_EQ(scanner->calls,
            (std::vector<std::string>{"renew", "scan_page", "renew", "scan_page", "renew",
                                      "delete_retention_candidates", "synchronize", "renew",
                                      "scan_page", "renew", "delete_retention_candidates",
                                      "synchronize"}));
}

// One row through the candidate test; the checks run in a fixed order and the first that fails
// decides.
struct CandidateCase {
  const char* name;
  Json metadata;
  // Compared as a whole record, so counters that a case doesn't name must be zero.
  MemoryRetentionRunResult expected;
};

void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one that RetentionJobTest already has.
class RetentionCandidate : public RetentionJobTest,
                           public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(RetentionCandidate, MovesItsCountersAndDeletesOnlyStaleRows) {
  const CandidateCase& c = GetParam();
  scanner->pages = {{row("m1", c.metadata)}};

  // One day of retention: the cutoff is exactly 24 hours before the run start.
  const MemoryRetentionRunResult result = run(/*retention_days=*/1);

  EXPECT_EQ(result, c.expected);
  // Candidates are the only rows that may reach the scanner's delete; for the others not even an
  // empty batch is sent.
  if (c.expected.candidate_memories == 1) {
    ASSERT_EQ(scanner->delete_calls.size(), 1u);
    EXPECT_EQ(scanner->delete_calls[0].cutoff, kRunStart - hours{24});
  } else {
    EXPECT_TRUE(scanner->delete_calls.empty());
  }
}

// The cutoff for the one-day runs of these cases, 2024-05-31T12:00:00.250000Z.
const host::UtcTime kDayCutoff = kRunStart - hours{24};
// Times old enough to make a row stale on their own, so a case that keeps such a row proves that
// another check decided.
const Json kGoodLegacy = {{"created_at", "2020-01-01T00:00:00Z"}, {"updated_at", "2020-01-02T00:00:00Z"}};

// Puts the case's keys over a row that would otherwise be deleted for its 2020 times.
Json owned_with(Json extra) {
  Json metadata = owned(kGoodLegacy);
  metadata.update(extra);
  return metadata;
}

// Partition comes first, then importance, the marker and the times. " Yes " counts as important
// despite its spaces and capital. A malformed marker keeps the row instead of falling back to the
// old 2020 times, and created_at without updated_at is not enough. The cutoff is inclusive: a
// marker exactly on it is stale, one microsecond later is not. A row that is too new moves only
// the scanned and resolved counters.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetentionCandidate,
    ::testing::Values(
        CandidateCase{"MissingPartitionBeatsImportance",
                      {{"role", "user"}, {"source", "u1"}, {"is_important", true},
                       {"created_at", "2020-01-01T00:00:00Z"}, {"updated_at", "2020-01-01T00:00:00Z"}},
                      {.scanned_memories = 1, .skipped_missing_partition_metadata = 1}},
        CandidateCase{"ImportanceBeatsBadMarker",
                      owned_with({{"is_important", " Yes "}, {"retrieved_at", "never"}}),
                      {.scanned_memories = 1, .resolved_memories = 1, .skipped_important_memories = 1}},
        CandidateCase{"BadMarkerWithGoodLegacyTimesIsKept", owned_with({{"retrieved_at", "never"}}),
                      {.scanned_memories = 1, .resolved_memories = 1,
                       .skipped_invalid_retrieved_at_memories = 1}},
        CandidateCase{"NoUsableTimes", owned({{"created_at", "2020-01-01T00:00:00Z"}}),
                      {.scanned_memories = 1, .resolved_memories = 1,
                       .skipped_invalid_timestamp_memories = 1}},
        CandidateCase{"MarkerAtTheCutoffIsStale", owned_with({{"retrieved_at", iso(kDayCutoff)}}),
                      {.scanned_memories = 1, .resolved_memories = 1, .candidate_memories = 1,
                       .deleted_memories = 1}},
        CandidateCase{"OneMicrosecondLaterIsNot",
                      owned_with({{"retrieved_at", iso(kDayCutoff + microseconds{1})}}),
                      {.scanned_memories = 1, .resolved_memories = 1}},
        // The owner's later write counts beside an old marker: the memory is in use.
        CandidateCase{"RecentUpdateBeatsOldMarker",
                      owned({{"retrieved_at", iso(kDayCutoff - hours{1})},
                             {"created_at", iso(kRunStart)}, {"updated_at", iso(kRunStart)}}),
                      {.scanned_memories = 1, .resolved_memories = 1}},
        CandidateCase{"OldMarkerBesideOldWrites",
                      owned({{"retrieved_at", iso(kDayCutoff - hours{1})},
                             {"created_at", iso(kDayCutoff - hours{2})}, {"updated_at", iso(kDayCutoff - hours{2})}}),
                      {.scanned_memories = 1, .resolved_memories = 1, .candidate_memories = 1,
                       .deleted_memories = 1}},
        CandidateCase{"StaleLegacyTimes", owned(kGoodLegacy),
                      {.scanned_memories = 1, .resolved_memories = 1, .candidate_memories = 1,
                       .deleted_memories = 1}}),
    [](const ::testing::TestParamInfo<CandidateCase>& info) { return std::string(info.param.name); });

TEST_F(RetentionJobTest, CountersAddUpOverAMixedStore) {
  Rows page1 = {stale("s1"), fresh("f1"), row("np", {{"role", "user"}}),
                row("imp", owned({{"is_important", "true"}})), row("bad", owned({{"retrieved_at", 7}}))};
  Rows page2 = {stale("s2"), stale("s3"), stale("s4"), row("none", owned()), fresh("f2")};
  scanner->pages = {page1, page2};
  // Gives each of the four candidates a different outcome, so a mix-up between two outcome
  // counters shows in the sums below.
  scanner->delete_results.push_back({.deleted_ids = {"s1"},
                                     .skipped_recheck_ids = {"s2"},
                                     .conflict_ids = {"s3"},
                                     .failed_ids = {"s4"}});

  const MemoryRetentionRunResult r = run();

  EXPECT_EQ(r.scanned_memories, 10);
  EXPECT_EQ(r.scanned_memories, r.skipped_missing_partition_metadata + r.resolved_memories);
  // Rows f1 and f2 have no counter of their own, so the balance needs them as a literal: 9
  // resolved = 1 important + 1 bad marker + 1 without times + 4 candidates + 2 newer.
  const std::int64_t newer_than_cutoff = 2;
  EXPECT_EQ(r.resolved_memories, r.skipped_important_memories + r.skipped_invalid_retrieved_at_memories +
                                     r.skipped_invalid_timestamp_memories + r.candidate_memories +
                                     newer_than_cutoff);
  EXPECT_EQ(r.candidate_memories, 4);
  // Each candidate ends in exactly one delete outcome, here 1 + 1 + 1 + 1 = 4.
  EXPECT_EQ(r.deleted_memories + r.skipped_recheck_memories + r.conflicted_delete_memories +
                r.failed_delete_memories,
            r.candidate_memories);
  EXPECT_EQ(r, (MemoryRetentionRunResult{.scanned_memories = 10,
                                         .resolved_memories = 9,
                                         .candidate_memories = 4,
                                         .deleted_memories = 1,
                                         .skipped_important_memories = 1,
                                         .skipped_invalid_timestamp_memories = 1,
                                         .skipped_invalid_retrieved_at_memories = 1,
                                         .skipped_missing_partition_metadata = 1,
                                         .skipped_recheck_memories = 1,
                                         .conflicted_delete_memories = 1,
                                         .failed_delete_memories = 1}));
}

// Support for conditional delete is checked before the first renewal and scan. The run then
// returns zero counters with a warning instead of throwing, and the exact log comparison shows
// that no start line is written either.
TEST(RetentionJobCapability, ScannerWithoutConditionalDeleteIsNeverScanned) {
  auto scanner = FakeMaintenanceScanner::create({.retention_delete = false});
  scanner->name = "PlainScanner";
  scanner->pages = {{stale("m1")}};
  test_support::LogCapture logs{"vesk_memory.memory_maintenance.retention"};
  MemoryRetentionJob job({.scanner = scanner});
  RetentionRunArgs args{.run_started_at = kRunStart, .renew_lease = scanner->renewer()};

  const MemoryRetentionRunResult result = test_support::run_task(job.run(std::move(args)));

  EXPECT_EQ(result, MemoryRetentionRunResult{});
  EXPECT_TRUE(scanner->calls.empty());
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::warning,
                                   "memory_retention_skipped scanner=PlainScanner "
                                   "reason=conditional_delete_unsupported"}}));
}

// Zero days would put the cutoff at the run start, and a negative number would put it in the
// future, where rows in current use count as stale. The refusal therefore comes before the lease,
// the scan and the start line.
TEST_F(RetentionJobTest, RetentionDaysBelowOneIsRefusedBeforeAnything) {
  scanner->pages = {{stale("m1")}};
  for (const int days : {0, -3}) {
    try {
      run(days);
      FAIL() << "expected a ValueError for " << days;
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.message(), "retention_days must be at least 1");
    }
  }
  EXPECT_TRUE(scanner->calls.empty());
  EXPECT_TRUE(logs.level_lines().empty());
}

TEST_F(RetentionJobTest, CutoffBeforeTheFirstYearIsRefusedBeforeScanning) {
  scanner->pages = {{stale("m1")}};
  // A million days is about 2,738 years, which reaches back before year 1 from 2024. INT_MAX days
  // comes to about 1.9e20 microseconds, more than a signed 64-bit count can hold, and must end in
  // the same error.
  for (const int days : {1'000'000, INT_MAX}) {
    try {
      run(days);
      FAIL() << "expected an OverflowError for " << days;
    } catch (const host::OverflowError& error) {
      EXPECT_EQ(error.message(), "date value out of range");
    }
  }
  EXPECT_TRUE(scanner->calls.empty());
}

TEST_F(RetentionJobTest, LostLeaseEndsTheRunWithoutFinishing) {
  scanner->pages = {stale_rows("a", 100), stale_rows("b", 50)};
  // The answers are used in order: page 1, the first delete, then page 2. The batch already
  // deleted was also reported, so the run stops between batches and not inside one.
  scanner->renew_answers = {true, true, false};

  EXPECT_THROW(run(), MemoryMaintenanceLeaseLostError);

  // The third confirmation precedes page 2: nothing after it, and the 50 rows stay.
  EXPECT_EQ(scanner->calls,
            (std::vector<std::string>{"renew", "scan_page", "renew", "delete_retention_candidates",
                                      "synchronize", "renew"}));
  for (const LogLine& line : logs.level_lines()) {
    // rfind with position 0 matches only at the start of the line, so this is a prefix test. Other
    // lines, such as the start line, are allowed.
    EXPECT_EQ(line.text.rfind("memory_retention_run_finished", 0), std::string::npos) << line.text;
  }
}

TEST_F(RetentionJobTest, CoordinatorGetsExactlyTheDeletedRowsInBatchOrder) {
  const Rows page1 = stale_rows("a", 100);
  scanner->pages = {page1, stale_rows("b", 30)};
  RetentionDeleteResult first;
  for (int i = 0; i < 100; ++i) {
    const std::string id = "a" + std::to_string(i);
    // Rows a10 and a11 end as conflicts and a50 as a failure, which leaves 97 of the 100 deleted.
    if (i == 10 || i == 11) {
      first.conflict_ids.insert(id);
    } else if (i == 50) {
      first.failed_ids.insert(id);
    } else {
      first.deleted_ids.insert(id);
    }
  }
  // The second result has no deleted ids, only b0 as skipped on recheck.
  scanner->delete_results = {first, RetentionDeleteResult{.skipped_recheck_ids = {"b0"}}};

  run();

  Rows deleted;
  // The expected order comes from the page, not from the id set: sorted as text, a10 would come
  // before a2.
  for (const Chunk& r : page1) {
    if (first.deleted_ids.contains(r.id)) deleted.push_back(r);
  }
  ASSERT_EQ(deleted.size(), 97u);
  // The second batch deleted nothing: no call for it.
  ASSERT_EQ(coordinator->received.size(), 1u);
  EXPECT_TRUE(coordinator->received[0].updated_memories.empty());
  EXPECT_EQ(coordinator->received[0].deleted_memories, deleted);
}

// The coordinator is optional. Rows are still deleted and counted, and the fixture's own
// coordinator, which was not given to the job, stays unused.
TEST_F(RetentionJobTest, WithoutCoordinatorNothingIsReported) {
  scanner->pages = {stale_rows("a", 3)};
  const MemoryRetentionRunResult result = run(90, /*with_coordinator=*/false);
  EXPECT_EQ(result.deleted_memories, 3);
  EXPECT_TRUE(coordinator->received.empty());
}

TEST_F(RetentionJobTest, CoordinatorErrorEndsTheRunAfterTheRowsAreGone) {
  scanner->pages = {stale_rows("a", 100), stale_rows("b", 20)};
  // The first report fails after its 100 rows have been deleted. The job doesn't undo that delete;
  // it stops, so the 20 rows of page 2 remain.
  coordinator->errors[1] = std::make_exception_ptr(host::KeyError("graph unavailable"));

  EXPECT_THROW(run(), host::KeyError);

  ASSERT_EQ(scanner->delete_calls.size(), 1u);
  EXPECT_EQ(scanner->calls.back(), "synchronize");
  for (const LogLine& line : logs.level_lines()) {
    EXPECT_EQ(line.text.rfind("memory_retention_run_finished", 0), std::string::npos) << line.text;
  }
}

// The exception takes the place of the result, so the caller gets no counters. The coordinator
// hears nothing, because without a delete result it isn't known which rows are gone.
TEST_F(RetentionJobTest, DeleteErrorPropagatesWithoutCountersOrReport) {
  scanner->pages = {stale_rows("a", 5)};
  scanner->delete_errors[1] = std::make_exception_ptr(host::ValueError("invalid bulk response"));

  EXPECT_THROW(run(), host::ValueError);

  EXPECT_TRUE(coordinator->received.empty());
}

TEST_F(RetentionJobTest, StartInvalidMarkerAndFinishLines) {
  // The three x rows have a marker that can't be read as a time. A null marker counts as present
  // but invalid, not as missing.
  scanner->pages = {{stale("s1"), row("x1", owned({{"retrieved_at", "?"}})),
                     row("x2", owned({{"retrieved_at", ""}})), row("x3", owned({{"retrieved_at", nullptr}}))}};

  run();

  // Invalid markers are summed into one warning just before the finish line, not logged per row.
  // The log writes the cutoff with +00:00, while the rows store their times with Z.
  EXPECT_EQ(
      logs.level_lines(),
      (std::vector<LogLine>{
          {LogLevel::info,
           "memory_retention_run_started retention_days=90 cutoff=2024-03-03T12:00:00.250000+00:00"},
          {LogLevel::warning, "memory_retention_skipped_invalid_retrieved_at count=3"},
          {LogLevel::info,
           "memory_retention_run_finished cutoff=2024-03-03T12:00:00.250000+00:00 "
           "scanned_memories=4 resolved_memories=4 candidate_memories=1 deleted_memories=1 "
           "skipped_important_memories=0 skipped_invalid_timestamp_memories=0 "
           "skipped_invalid_retrieved_at_memories=3 skipped_missing_partition_metadata=0 "
           "skipped_recheck_memories=0 conflicted_delete_memories=0 failed_delete_memories=0"}}));
}

TEST_F(RetentionJobTest, EmptyStoreScansOncePageOneAndLogsStartAndFinish) {
  const MemoryRetentionRunResult result = run(30);

  EXPECT_EQ(result, MemoryRetentionRunResult{});
  // An empty first page ends the run at once: with no batch there is no second renewal and no
  // delete. The log still gets its start and finish lines, but no warning about invalid markers.
  EXPECT_EQ(scanner->calls, (std::vector<std::string>{"renew", "scan_page"}));
  EXPECT_EQ(requested_pages(), std::vector<int>{1});
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{
                {LogLevel::info,
                 "memory_retention_run_started retention_days=30 "
                 "cutoff=2024-05-02T12:00:00.250000+00:00"},
                {LogLevel::info,
                 "memory_retention_run_finished cutoff=2024-05-02T12:00:00.250000+00:00 "
                 "scanned_memories=0 resolved_memories=0 candidate_memories=0 "
                 "deleted_memories=0 skipped_important_memories=0 "
                 "skipped_invalid_timestamp_memories=0 skipped_invalid_retrieved_at_memories=0 "
                 "skipped_missing_partition_metadata=0 skipped_recheck_memories=0 "
                 "conflicted_delete_memories=0 failed_delete_memories=0"}}));
}

TEST(RetentionJobClock, RunStartComesFromTheClockWhenNotGiven) {
  auto scanner = FakeMaintenanceScanner::create();
  const host::UtcTime now = host::UtcTime{sys_days{2025y / January / 10}} + hours{8};
  host::FixedClock clock(now);
  // The marker lies exactly on the expected cutoff, so a run start even slightly earlier than the
  // clock's time would keep the row.
  scanner->pages = {{row("m1", owned({{"retrieved_at", iso(now - days{7})}}))}};
  test_support::LogCapture logs{"vesk_memory.memory_maintenance.retention"};
  MemoryRetentionJob job({.scanner = scanner, .clock = &clock});
  // Neither a run start nor a lease callback is given: the job takes the time from its clock and
  // runs without renewals.
  RetentionRunArgs args{.retention_days = 7};

  const MemoryRetentionRunResult result = test_support::run_task(job.run(std::move(args)));

  EXPECT_EQ(result.deleted_memories, 1);
  ASSERT_EQ(scanner->delete_calls.size(), 1u);
  EXPECT_EQ(scanner->delete_calls[0].cutoff, now - days{7});
  // A cutoff on a whole second is logged without a fraction, unlike the .250000 of the other runs.
  EXPECT_TRUE(logs.contains("memory_retention_run_started retention_days=7 "
                            "cutoff=2025-01-03T08:00:00+00:00"));
}

}  // namespace
}  // namespace retention_test
}  // namespace vesk_memory::memory_maintenance
