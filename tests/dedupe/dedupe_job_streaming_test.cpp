// How a dedupe run reads the store: parameter checks, its log lines, paging, partitions, the
// partition-size safeguard and the lease checks between units of work.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "dedupe/dedupe_job_fixture.hpp"
#include "host/errors.hpp"
#include "support/log_capture.hpp"
#include "vesk_memory/maintenance_contracts/errors.hpp"

namespace vesk_memory::dedupe::job_test {
namespace {

using memory_maintenance::MemoryMaintenanceLeaseLostError;
using vesk_core::LogLevel;

// This is the finished line of a run that read nothing. Tests compare it as a whole, so it fixes
// the counters' names, their order and their printing at zero.
const std::string kEmptyFinishedLine =
    "semantic_memory_dedupe_run_finished processed_targets=0 processed_groups=0 merged_groups=0 "
    "partial_groups=0 skipped_groups=0 skipped_important_groups=0 skipped_large_targets=0 "
    "skipped_rows_missing_partition_metadata=0 updated_memories=0 deleted_memories=0";

// Builds rows that differ only in id, such as m0, m1 and m2 for a count of 3. With one text and
// one owner they arrive as a single partition, whose size is then exactly the count. A count of 0
// gives no rows.
Rows numbered(const std::string& prefix, int count, Owner owner = {}) {
  Rows rows;
  for (int i = 0; i < count; ++i) {
    rows.push_back(row(prefix + std::to_string(i), "tea", std::nullopt, Json::object(), owner));
  }
  return rows;
}

// Cuts the rows into pages of 100 and appends them, so callers empty the page list first. 101 rows
// give one page of 100 and one of 1, while no rows add no page at all. The slice size has to match
// the page size the run asks for, which the paging test checks.
void page_out(std::vector<Rows>& pages, const Rows& rows) {
  for (std::size_t start = 0; start < rows.size(); start += 100) {
    const std::size_t end = std::min(start + 100, rows.size());
    pages.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(start),
                       rows.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

// ---- Parameters and log lines ----------------------------------------------------------------

struct RefusalCase {
  // Fields left out of an initializer keep their defaults, so each case breaks just the parameters
  // it names.
  SemanticMemoryDedupeRunArgs args;
  const char* message;
};

// The checks run in a fixed order: threshold, candidates per anchor, target memories, lookback
// days. The last three cases break two parameters at once and expect the message of the earlier
// one, so reordering the checks fails here even though each message stays the same.
TEST_F(DedupeJobTest, RefusedParametersRaiseBeforeAnyReadInTheirOrder) {
  // A row is waiting in the store, so a run that read before checking would have something to
  // find.
  scanner->pages = {{row("m1", "tea")}};
  const RefusalCase cases[] = {
      {{.similarity_threshold = 1.01}, "similarity_threshold must be between 0.0 and 1.0"},
      {{.similarity_threshold = -0.01}, "similarity_threshold must be between 0.0 and 1.0"},
      {{.max_candidates_per_anchor = 0}, "max_candidates_per_anchor must be at least 1"},
      {{.max_target_memories = -1}, "max_target_memories must be at least 0"},
      {{.lookback_days = -1}, "lookback_days must be at least 0"},
      {{.similarity_threshold = 2.0, .lookback_days = -1},
       "similarity_threshold must be between 0.0 and 1.0"},
      {{.max_candidates_per_anchor = 0, .max_target_memories = -1},
       "max_candidates_per_anchor must be at least 1"},
      {{.max_target_memories = -1, .lookback_days = -1}, "max_target_memories must be at least 0"},
  };
  for (const RefusalCase& c : cases) {
    try {
      run(c.args);
      // Reached only when the run returns instead of throwing. The failure is not fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << c.message;
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
  // Checked once after all cases: a refused run leaves no scanner call and no log line, not even
  // the started one.
  EXPECT_TRUE(scanner->calls.empty());
  EXPECT_TRUE(logs.texts().empty());
}

// The window starts at the clock's time minus the lookback days, so seven days back from noon on 1
// June is noon on 25 May. Zero days means no lower bound: the line prints None and the scan
// request carries no time. A fraction of a second is printed with six digits, and left out when it
// is zero.
TEST_F(DedupeJobTest, StartedLineShowsTheParametersAndTheWindowFromTheClock) {
  struct Case {
    host::UtcTime now;
    SemanticMemoryDedupeRunArgs args;
    std::string line;
    std::optional<host::UtcTime> lookback_since;
  };
  const Case cases[] = {
      {kNow,
       {},
       "semantic_memory_dedupe_run_started threshold=0.65 max_candidates_per_anchor=100 "
       "max_target_memories=5000 lookback_days=7 lookback_since=2024-05-25T12:00:00+00:00",
       kNow - std::chrono::days{7}},
      {kNow,
       {.similarity_threshold = 0.0, .max_candidates_per_anchor = 1, .max_target_memories = 0,
        .lookback_days = 0},
       "semantic_memory_dedupe_run_started threshold=0.0 max_candidates_per_anchor=1 "
       "max_target_memories=0 lookback_days=0 lookback_since=None",
       std::nullopt},
      {kNow + std::chrono::microseconds{250},
       {.similarity_threshold = 1.0, .lookback_days = 1},
       "semantic_memory_dedupe_run_started threshold=1.0 max_candidates_per_anchor=100 "
       "max_target_memories=5000 lookback_days=1 lookback_since=2024-05-31T12:00:00.000250+00:00",
       kNow + std::chrono::microseconds{250} - std::chrono::days{1}},
  };
  // The fixture lives for the whole test, so log lines and scan requests of the previous case must
  // be cleared before they are counted again.
  for (const Case& c : cases) {
    logs.clear();
    scanner->scan_requests.clear();
    clock.set(c.now);

    const SemanticMemoryDedupeRunResult result = run(c.args);

    EXPECT_EQ(logs.level_lines(),
              (std::vector<test_support::LogLine>{{LogLevel::info, c.line},
                                                  {LogLevel::info, kEmptyFinishedLine}}));
    // The store is empty, so the first page is also the last one read. The bound in that request
    // must equal the one logged, which ties the log line to what was really scanned.
    ASSERT_EQ(scanner->scan_requests.size(), 1u);
    EXPECT_EQ(scanner->scan_requests[0].lookback_since, c.lookback_since) << c.line;
    EXPECT_EQ(result, SemanticMemoryDedupeRunResult{});
  }
}

// The two plain rows form the partition and the system row is counted under missing partition
// metadata. Merging two rows with the same text costs one delete and no update, hence
// updated_memories=0 beside deleted_memories=1.
TEST_F(DedupeJobTest, TheFinishedLineReportsTheCountersReturned) {
  scanner->pages = {{row("m1", "tea"), row("m2", "tea"), row("x", "tea", std::nullopt, {{"role", "system"}})}};
  strategy->answers["m1"] = {row("m2", "tea", 0.9)};

  const SemanticMemoryDedupeRunResult result = run();

  EXPECT_EQ(result.processed_targets, 1);
  EXPECT_EQ(result.merged_groups, 1);
  EXPECT_EQ(logs.texts(LogLevel::info).back(),
            "semantic_memory_dedupe_run_finished processed_targets=1 processed_groups=1 "
            "merged_groups=1 partial_groups=0 skipped_groups=0 skipped_important_groups=0 "
            "skipped_large_targets=0 skipped_rows_missing_partition_metadata=1 "
            "updated_memories=0 deleted_memories=1");
}

// ---- Paging and partitions ---------------------------------------------------------------------

TEST_F(DedupeJobTest, PagesAreReadInSequenceUntilAnEmptyOne) {
  // Only an empty page ends the reading; a short one does not. 99 rows fill page 1 partly and page
  // 2 is still requested, and 101 rows need pages 1 and 2 plus the empty page 3.
  struct Case {
    int rows;
    std::vector<int> pages_read;
  };
  const Case cases[] = {{0, {1}}, {99, {1, 2}}, {100, {1, 2}}, {101, {1, 2, 3}}};
  for (const Case& c : cases) {
    scanner->scan_requests.clear();
    scanner->pages.clear();
    page_out(scanner->pages, numbered("m", c.rows));

    run();

    std::vector<int> pages_read;
    for (const memory_maintenance::ScanPageArgs& request : scanner->scan_requests) {
      // The same 100 that page_out slices by. If the two differed, the row counts above would no
      // longer sit on the page borders.
      EXPECT_EQ(request.page_size, 100);
      pages_read.push_back(request.page);
    }
    EXPECT_EQ(pages_read, c.pages_read) << c.rows;
  }
}

// The bare row is counted as skipped and then ignored, so m1 and m2 remain neighbours. Had it
// closed the partition, processed_targets would be 2; had it joined, a search for it would show up
// among the calls.
TEST_F(DedupeJobTest, ARowWithoutPartitionInsideAPartitionNeitherEndsNorJoinsIt) {
  scanner->pages = {{row("m1", "tea"), Chunk{.id = "bare", .content = "tea"}, row("m2", "tea")}};

  const SemanticMemoryDedupeRunResult result = run();

  EXPECT_EQ(result.processed_targets, 1);
  EXPECT_EQ(result.skipped_rows_missing_partition_metadata, 1);
  EXPECT_EQ(client->calls, (Calls{"find m1", "find m2"}));
}

// A partition is a stretch of neighbouring rows with the same owner, not a lookup over the whole
// scan. The u2 row splits the u1 rows, giving m1 with m2, then o1, then m3. Correct grouping
// therefore depends on the store returning the rows of one owner together.
TEST_F(DedupeJobTest, RowsOfOnePartitionThatDoNotArriveTogetherAreSeparatePartitions) {
  const Owner other{.user = "u2"};
  scanner->pages = {{row("m1", "tea"), row("m2", "tea"), row("o1", "tea", std::nullopt, {}, other),
                     row("m3", "tea")}};
  // This answer would pull m1 into a group if m3 were ever searched, which makes a wrong search
  // visible.
  strategy->answers["m3"] = {row("m1", "tea", 0.9)};

  const SemanticMemoryDedupeRunResult result = run();

  // m3 starts a partition of its own, one row long: not searched, so m1 is never taken into it.
  EXPECT_EQ(result.processed_targets, 3);
  EXPECT_EQ(client->calls, (Calls{"find m1", "find m2"}));
}

// Owners have to be compared field by field. Comparing the joined text would fuse these four rows
// into one partition and could merge one owner's memories into another's.
TEST_F(DedupeJobTest, OwnersWhoseJoinedKeysCollideAreNeverOnePartition) {
  // USER:x:y:z:x:y:z names both owners when the five fields are joined with ":".
  const Owner first{.user = "x:y", .agent = "z"};
  const Owner second{.user = "x", .agent = "y:z"};
  scanner->pages = {{row("f1", "tea", std::nullopt, {}, first), row("f2", "tea", std::nullopt, {}, first),
                     row("s1", "tea", std::nullopt, {}, second), row("s2", "tea", std::nullopt, {}, second)}};
  strategy->answers["f1"] = {row("f2", "tea", 0.9, {}, first)};
  strategy->answers["s1"] = {row("s2", "tea", 0.9, {}, second)};

  const SemanticMemoryDedupeRunResult result = run();

  EXPECT_EQ(result.processed_targets, 2);
  EXPECT_EQ(result.merged_groups, 2);
  // Two searches serve four rows: f2 and s2 were already taken into the groups of f1 and s1, so
  // they are not searched again.
  ASSERT_EQ(strategy->received.size(), 2u);
  EXPECT_EQ(strategy->received[1].anchor_id, "s1");
  EXPECT_EQ(strategy->received[1].target.user_id(), "x");
  EXPECT_EQ(strategy->received[1].target.agent_id(), "y:z");
  // The search is limited to the two rows of this partition. A fused partition would have asked
  // for four.
  EXPECT_EQ(strategy->received[1].top_k, 2);
  ASSERT_EQ(client->deletes.size(), 2u);
  EXPECT_EQ(client->deletes[0].user_id, "x:y");
  EXPECT_EQ(client->deletes[0].metadata, (Json{{"source", "x:y"}, {"target", "z"}}));
  EXPECT_EQ(client->deletes[1].user_id, "x");
  EXPECT_EQ(client->deletes[1].agent_id, "y:z");
  // The anchor of the search has no claim to survive; the canonical choice decides which row
  // stays.
  EXPECT_EQ(client->deletes[1].memory_ids, std::vector<std::string>{"s1"});  // s2 is kept
  EXPECT_EQ(client->deletes[1].metadata, (Json{{"source", "x"}, {"target", "y:z"}}));
}

// With the whole store scanned and the partition size known, a partition of one row has no twin to
// find, so the search is spared. A lookback window hides older rows, and without the safeguard
// rows are handled before the size is known, so in both cases the search has to run.
TEST_F(DedupeJobTest, ALoneRowIsSearchedOnlyWhenItsTwinMayLieOutsideTheScan) {
  struct Case {
    const char* name;
    SemanticMemoryDedupeRunArgs args;
    Calls calls;
  };
  const Case cases[] = {
      // A week's one new row and its older twin, which only the search can see.
      {"window", {.lookback_days = 7}, {"find new", "delete", "synchronize"}},
      {"safeguard off", {.max_target_memories = 0, .lookback_days = 0}, {"find new", "delete", "synchronize"}},
      {"whole store", {.lookback_days = 0}, {}},
  };
  for (const Case& c : cases) {
    client->calls.clear();
    strategy->received.clear();
    scanner->pages = {{dated("new", "tea", 30)}};
    strategy->answers["new"] = {dated("old", "tea", 1, {}, 0.9)};

    const SemanticMemoryDedupeRunResult result = run(c.args);

    EXPECT_EQ(client->calls, c.calls) << c.name;
    EXPECT_EQ(result.processed_targets, 1) << c.name;
    // The whole-store case makes no search, so there is no entry to index. In the others the row
    // count cannot bound the search, and the full candidate limit of 100 is used instead of 1.
    if (!strategy->received.empty()) EXPECT_EQ(strategy->received[0].top_k, 100) << c.name;
  }
}

// ---- The partition-size safeguard --------------------------------------------------------------

TEST_F(DedupeJobTest, APartitionAboveTheLimitIsSkippedWhole) {
  // The limit is inclusive: 5000 rows are all searched, while 5001 rows lead to no search at all
  // rather than to a partial one. A skipped partition still counts as processed, so both counters
  // rise to 1.
  struct Case {
    int rows;
    std::size_t searches;
    SemanticMemoryDedupeRunResult counters;
    std::vector<std::string> skipped_lines;
  };
  const Case cases[] = {
      {5000, 5000, {.processed_targets = 1}, {}},
      {5001, 0, {.processed_targets = 1, .skipped_large_targets = 1},
       {"semantic_memory_dedupe_target_skipped scope=USER user_id=u1 agent_id=a1 source=u1 "
        "target=a1 reason=target_too_large memory_count=5001 max_target_memories=5000"}},
  };
  for (const Case& c : cases) {
    logs.clear();
    strategy->received.clear();
    scanner->pages.clear();
    page_out(scanner->pages, numbered("m", c.rows));

    const SemanticMemoryDedupeRunResult result = run();

    EXPECT_EQ(strategy->received.size(), c.searches) << c.rows;
    EXPECT_EQ(result, c.counters) << c.rows;
    std::vector<std::string> skipped_lines;
    for (const std::string& line : logs.texts(LogLevel::warning)) {
      // Only the skip lines are compared, so another kind of warning would not disturb the case.
      if (line.starts_with("semantic_memory_dedupe_target_skipped")) skipped_lines.push_back(line);
    }
    EXPECT_EQ(skipped_lines, c.skipped_lines) << c.rows;
  }
}

// A limit of 0 turns buffering off. Each row is searched right after it is read, and page 2 is
// fetched only when m1 and m2 are done.
TEST_F(DedupeJobTest, WithoutSafeguardRowsArePlannedAsTheyArrive) {
  // Searches are written to the scanner's own list, so one sequence shows how renewals, page reads
  // and searches interleave.
  strategy->calls = &scanner->calls;
  scanner->pages = {{row("m1", "tea"), row("m2", "tea")}, {row("m3", "tea")}};

  run({.max_target_memories = 0, .lookback_days = 0, .renew_lease = scanner->renewer()});

  EXPECT_EQ(scanner->calls, (Calls{"renew", "scan_page", "renew", "find m1", "renew", "find m2",
                                   "renew", "scan_page", "renew", "find m3", "renew", "scan_page"}));
}

// With the safeguard on, rows are held back until their partition ends, here at the empty third
// page. That gives nine renewals: three before pages, three before rows as they are read and three
// before the buffered rows are searched.
TEST_F(DedupeJobTest, TheLeaseIsRenewedBeforeEveryPageRowAndBufferedRow) {
  strategy->calls = &scanner->calls;
  scanner->pages = {{row("m1", "tea"), row("m2", "tea")}, {row("m3", "tea")}};

  run({.lookback_days = 0, .renew_lease = scanner->renewer()});

  EXPECT_EQ(scanner->calls,
            (Calls{"renew", "scan_page", "renew", "renew", "renew", "scan_page", "renew", "renew",
                   "scan_page", "renew", "find m1", "renew", "find m2", "renew", "find m3"}));
}

// The answers are used up one per renewal, and the first false stops the run before the work it
// guards. In the last case four renewals pass, for page 1, m1, m2 and the empty page 2; the fifth
// fails, so m1 is never searched.
TEST_F(DedupeJobTest, ALostLeaseEndsTheRunWithoutAFinishedLine) {
  struct Case {
    const char* name;
    std::deque<bool> answers;
    Calls calls;
  };
  const Case cases[] = {
      {"before the first page", {false}, {"renew"}},
      {"before the second row", {true, true, false}, {"renew", "scan_page", "renew", "renew"}},
      {"before a buffered row",
       {true, true, true, true, false},
       {"renew", "scan_page", "renew", "renew", "renew", "scan_page", "renew"}},
  };
  for (const Case& c : cases) {
    logs.clear();
    scanner->calls.clear();
    strategy->calls = &scanner->calls;
    scanner->renew_answers = c.answers;
    scanner->pages = {{row("m1", "tea"), row("m2", "tea")}};

    EXPECT_THROW(run({.lookback_days = 0, .renew_lease = scanner->renewer()}),
                 MemoryMaintenanceLeaseLostError)
        << c.name;

    EXPECT_EQ(scanner->calls, c.calls) << c.name;
    EXPECT_EQ(logs.texts().size(), 1u) << c.name;  // the started line only
  }
}

// Errors pass through with their own type. The failure on page 2 comes while m1 and m2 are still
// buffered, so no search has started.
TEST_F(DedupeJobTest, ScannerAndStrategyErrorsEndTheRun) {
  scanner->pages = {{row("m1", "tea"), row("m2", "tea")}};
  scanner->scan_errors[2] = std::make_exception_ptr(host::RuntimeError("scan failed"));
  EXPECT_THROW(run(), host::RuntimeError);
  EXPECT_TRUE(strategy->received.empty());

  scanner->scan_errors.clear();
  strategy->errors["m1"] = std::make_exception_ptr(host::TimeoutError("search timed out"));
  EXPECT_THROW(run(), host::TimeoutError);
  // The search for m1 fails and m2 is not tried, so one failed search ends the run rather than
  // skipping a row.
  ASSERT_EQ(strategy->received.size(), 1u);
  // The log is not cleared between the two runs, hence one started line from each.
  EXPECT_EQ(logs.texts().size(), 2u);  // two started lines, no finished one
}

}  // namespace
}  // namespace vesk_memory::dedupe::job_test
