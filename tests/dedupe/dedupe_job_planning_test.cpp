// How the dedupe job plans anchors: which rows are searched, how candidates are split by custom
// metadata, and how many candidates one search asks for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dedupe/dedupe_job_fixture.hpp"

namespace vesk_memory::dedupe::job_test {
namespace {

using Decision = SemanticMemoryDedupeDecision;

// Three rows are scanned but one search runs: the row with an empty id is no anchor, and m2 is
// already claimed by m1's group. Both texts are the same, so the group needs no update, and its
// one report to the coordinator follows the delete.
TEST_F(DedupeJobTest, RowsWithoutAnIdOrAlreadyGroupedAreNotSearched) {
  scanner->pages = {{row("m1", "tea"), row("", "tea"), row("m2", "tea")}};
  // The answer also holds the anchor itself and a row without an id; neither adds a member to the
  // group checked below.
  strategy->answers["m1"] = {row("m2", "tea", 0.9), row("m1", "tea", 1.0), row("", "tea", 0.9)};

  const SemanticMemoryDedupeRunResult result = run();

  EXPECT_EQ(client->calls, (Calls{"find m1", "delete", "synchronize"}));
  ASSERT_EQ(result.decisions.size(), 1u);
  EXPECT_EQ(result.decisions[0].group_memory_ids(), (std::vector<std::string>{"m1", "m2"}));
}

// Whatever the search answers, a row of another owner, scope or direction never joins the
// anchor's group: it is neither merged nor deleted, and each one is logged.
TEST_F(DedupeJobTest, CandidatesOfAnotherPartitionAreNeverGrouped) {
  struct Case {
    const char* name;
    Chunk candidate;
  };
  // row() always writes a role, a source and a target. This builder takes the metadata as given,
  // which the last case needs to leave the role out.
  auto with = [](Json metadata) { return Chunk{.id = "x", .content = "tea", .metadata = std::move(metadata), .score = 0.99}; };
  const Case cases[] = {
      {"another user", row("x", "tea", 0.99, {}, {.user = "u2"})},
      {"another agent", row("x", "tea", 0.99, {}, {.agent = "a2"})},
      {"the assistant scope of the pair", with({{"role", "assistant"}, {"source", "a1"}, {"target", "u1"}})},
      {"the direction reversed", with({{"role", "user"}, {"source", "a1"}, {"target", "u1"}})},
      {"no partition at all", with({{"source", "u1"}, {"target", "a1"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->calls.clear();
    logs.clear();
    scanner->pages = {{row("m1", "tea")}};
    // The foreign row scores 0.99, above m2's 0.9, so its score is not what keeps it out. With m2
    // a group still forms, and a stray x would show in its ids or its delete.
    strategy->answers["m1"] = {c.candidate, row("m2", "tea", 0.9)};

    const SemanticMemoryDedupeRunResult result = run_window();

    EXPECT_EQ(client->calls, (Calls{"find m1", "delete", "synchronize"}));
    ASSERT_EQ(result.decisions.size(), 1u);
    EXPECT_EQ(result.decisions[0].group_memory_ids(), (std::vector<std::string>{"m1", "m2"}));
    ASSERT_EQ(client->deletes.size(), 1u);
    EXPECT_EQ(client->deletes.back().memory_ids, std::vector<std::string>{"m1"});  // m2 sorts last: kept
    EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning),
              std::vector<std::string>{"semantic_memory_dedupe_candidate_outside_partition scope=USER user_id=u1 "
                                       "agent_id=a1 source=u1 target=a1 memory_id=x"});
    client->deletes.clear();
  }
}

// A differs from m1 on k2, B on k1 and k2: the one decision joins the conflicting keys of both and
// takes 0.8, the only score given. Its group lists the candidates without the anchor. This skip
// claims neither of them, so each is searched in its turn.
TEST_F(DedupeJobTest, IncompatibleCandidatesGiveOneSkippedDecisionAndStayAnchors) {
  const Json anchor_metadata = {{"k1", "x"}, {"k2", "x"}};
  scanner->pages = {{row("m1", "tea", std::nullopt, anchor_metadata),
                     row("A", "tea", std::nullopt, {{"k1", "x"}, {"k2", "y"}}),
                     row("B", "tea", std::nullopt, {{"k1", "y"}, {"k2", "y"}})}};
  strategy->answers["m1"] = {row("A", "tea", 0.8, {{"k1", "x"}, {"k2", "y"}}),
                             row("B", "tea", std::nullopt, {{"k1", "y"}, {"k2", "y"}})};

  const SemanticMemoryDedupeRunResult result = run();

  EXPECT_EQ(client->calls, (Calls{"find m1", "find A", "find B"}));
  ASSERT_EQ(result.decisions.size(), 1u);
  EXPECT_EQ(result.decisions[0],
            Decision({.event = "dedupe_group_skipped", .scope = MemoryScope::USER, .user_id = "u1",
                      .agent_id = "a1", .source = "u1", .target = "a1",
                      .group_memory_ids = {"A", "B"}, .canonical_candidate_id = "m1",
                      .conflicting_metadata_keys = {"k1", "k2"},
                      .reason = "incompatible_custom_metadata", .similarity_score = 0.8}));
  EXPECT_EQ(result.skipped_groups, 1);
}

// The search lists C before A, yet A's skip is recorded first. Each decision scores its own
// candidates: the merge reports C's 0.7, not A's higher 0.9.
TEST_F(DedupeJobTest, CompatibleAndIncompatibleCandidatesGiveTwoDecisionsSkippedFirst) {
  scanner->pages = {{row("m1", "tea", std::nullopt, {{"k", "x"}})}};
  strategy->answers["m1"] = {row("C", "tea", 0.7, {{"k", "x"}}), row("A", "tea", 0.9, {{"k", "y"}})};

  const SemanticMemoryDedupeRunResult result = run_window();

  ASSERT_EQ(result.decisions.size(), 2u);
  EXPECT_EQ(result.decisions[0].event(), "dedupe_group_skipped");
  EXPECT_EQ(result.decisions[0].group_memory_ids(), std::vector<std::string>{"A"});
  EXPECT_EQ(result.decisions[1].event(), "dedupe_group_merged");
  EXPECT_EQ(result.decisions[1].group_memory_ids(), (std::vector<std::string>{"m1", "C"}));
  EXPECT_EQ(result.decisions[1].similarity_score(), 0.7);
}

// m1's group is resolved before m3 is searched, as the order of calls shows. m3's search then
// finds only rows that group has claimed, so no second group is counted.
TEST_F(DedupeJobTest, ACandidateClaimedByAnEarlierGroupIsLeftOut) {
  scanner->pages = {{row("m1", "tea"), row("m3", "tea")}};
  strategy->answers["m1"] = {row("m2", "tea", 0.9)};
  strategy->answers["m3"] = {row("m2", "tea", 0.9), row("m1", "tea", 0.9)};

  const SemanticMemoryDedupeRunResult result = run();

  EXPECT_EQ(client->calls, (Calls{"find m1", "delete", "synchronize", "find m3"}));
  EXPECT_EQ(result.processed_groups, 1);
}

// A missing score does not fail the threshold, and it is recorded as unset, not as zero.
TEST_F(DedupeJobTest, CompatibleCandidatesWithoutScoresAreStillResolved) {
  scanner->pages = {{row("m1", "tea")}};
  strategy->answers["m1"] = {row("m2", "tea")};

  const SemanticMemoryDedupeRunResult result = run_window();

  ASSERT_EQ(result.decisions.size(), 1u);
  EXPECT_EQ(result.decisions[0].event(), "dedupe_group_merged");
  EXPECT_EQ(result.decisions[0].similarity_score(), std::nullopt);
}

struct LimitCase {
  const char* name;
  int partition_rows;
  long long max_target_memories;
  long long lookback_days;
  int expected_top_k;
};

class DedupeJobCandidateLimit : public DedupeJobTest,
                                public ::testing::WithParamInterface<LimitCase> {};

// No answers are scripted, so no group forms and each row stays an anchor with a search of its
// own.
TEST_P(DedupeJobCandidateLimit, AsksForAtMostThePartitionsScannedRowsWithoutAWindow) {
  const LimitCase& c = GetParam();
  Rows rows;
  for (int i = 0; i < c.partition_rows; ++i) rows.push_back(row("m" + std::to_string(i), "tea"));
  for (std::size_t start = 0; start < rows.size(); start += 100) {
    scanner->pages.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                rows.begin() + static_cast<std::ptrdiff_t>(std::min(start + 100, rows.size())));
  }

  run({.max_candidates_per_anchor = 100, .max_target_memories = c.max_target_memories,
       .lookback_days = c.lookback_days});

  ASSERT_EQ(strategy->received.size(), static_cast<std::size_t>(c.partition_rows));
  for (const RecordingStrategy::Call& call : strategy->received) {
    ASSERT_EQ(call.top_k, c.expected_top_k) << call.anchor_id;
  }
}

// With 100 candidates allowed per anchor, a full scan under a nonzero target limit asks for the
// smaller number: 40 of 40 and 100, 100 of 3000 and 100. A window or a zero target limit leaves
// 100 even for 40 rows.
INSTANTIATE_TEST_SUITE_P(
    Table, DedupeJobCandidateLimit,
    ::testing::Values(LimitCase{"FortyRowsAskForty", 40, 5000, 0, 40},
                      LimitCase{"ThreeThousandRowsAskTheLimit", 3000, 5000, 0, 100},
                      LimitCase{"WithoutSafeguardTheLimit", 40, 0, 0, 100},
                      LimitCase{"WithAWindowTheLimit", 40, 5000, 7, 100}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST_F(DedupeJobTest, TheStrategyGetsThePartitionAndTheThreshold) {
  scanner->pages = {{row("m1", "tea", std::nullopt, {}, {.user = "u9", .agent = "a9"})}};

  run({.similarity_threshold = 0.8, .max_target_memories = 0, .lookback_days = 0});

  ASSERT_EQ(strategy->received.size(), 1u);
  EXPECT_EQ(strategy->received[0].threshold, 0.8);
  EXPECT_EQ(strategy->received[0].target,
            SemanticMemoryDedupeTarget::create({.scope = MemoryScope::USER, .user_id = "u9",
                                                .agent_id = "a9"}));
}

// The job is built by hand because run() always passes the fixture's strategy. The anchor's
// content becomes the query, and the two scanned rows bring top_k down to 2.
TEST_F(DedupeJobTest, WithoutAStrategyTheJobSearchesThroughTheClient) {
  scanner->pages = {{row("m1", "green tea"), row("m2", "tea")}};
  client->answers["search"] = {row("m2", "tea", 0.9)};
  // The two texts differ, so the merge needs an update; left unanswered, it would turn the group
  // into a skipped one.
  client->echo_updates = true;
  SemanticMemoryDedupeJob job({.memory_client = client, .scanner = scanner, .clock = &clock});

  const SemanticMemoryDedupeRunResult result = test_support::run_task(job.run({.lookback_days = 0}));

  ASSERT_EQ(client->searches.size(), 1u);
  EXPECT_EQ(client->searches[0].query, "green tea");
  EXPECT_EQ(client->searches[0].top_k, 2);
  EXPECT_EQ(result.merged_groups, 1);
  EXPECT_TRUE(result.decisions.empty());  // decisions are not kept by default
}

}  // namespace
}  // namespace vesk_memory::dedupe::job_test
