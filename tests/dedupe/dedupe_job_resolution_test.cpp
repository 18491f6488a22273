// How the dedupe job resolves one duplicate group: which rows it updates and deletes, what it
// reports to the coordinator, the decision it records and the counters it moves.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "support/log_capture.hpp"
#include "dedupe/dedupe_job_fixture.hpp"

namespace vesk_memory::dedupe::job_test {
namespace {

using Decision = SemanticMemoryDedupeDecision;
using vesk_core::LogLevel;

// Passed as the `extra` metadata of a row; two such rows in one group stop its merge.
const Json kImportant = {{"is_important", true}};

// Works on its own copy, so the caller's decisions stay in place. With the list emptied, one
// comparison covers the counters alone, and the decisions are checked apart from them.
SemanticMemoryDedupeRunResult counters_of(SemanticMemoryDedupeRunResult result) {
  result.decisions.clear();
  return result;
}

// What a decision records of its group; every case runs in the u1/a1 USER partition.
struct GroupOutcome {
  std::string event;
  std::vector<std::string> group_memory_ids;
  // The row chosen to survive, named even when the group is then skipped. canonical_memory_id is
  // set only once the group gets as far as its delete, so the merged and partial cases carry both
  // and the skipped ones just this.
  std::optional<std::string> canonical_candidate_id;
  std::optional<std::string> canonical_memory_id;
  // In the order of the client's answer, and with ids it names from outside the group. The failed
  // list below holds the ids that were asked for and not confirmed.
  std::vector<std::string> deleted_memory_ids;
  std::vector<std::string> failed_delete_memory_ids;
  std::optional<std::string> reason;
  // The highest score among the candidates: 0.7, 0.9 and 0.8 give 0.9. The anchor has none of its
  // own.
  std::optional<double> similarity_score;
  bool updated = false;
};

// Fills in the partition the row builders use by default, so a case spells out only what its group
// changes. The result is compared whole, which also pins the fields a case leaves unset.
Decision partition_decision(const GroupOutcome& outcome) {
  return Decision({.event = outcome.event, .scope = MemoryScope::USER, .user_id = "u1", .agent_id = "a1",
                   .source = "u1", .target = "a1", .group_memory_ids = outcome.group_memory_ids,
                   .canonical_candidate_id = outcome.canonical_candidate_id,
                   .canonical_memory_id = outcome.canonical_memory_id,
                   .deleted_memory_ids = outcome.deleted_memory_ids,
                   .failed_delete_memory_ids = outcome.failed_delete_memory_ids, .reason = outcome.reason,
                   .similarity_score = outcome.similarity_score, .updated = outcome.updated});
}

// `count` times "é": two bytes a character, so a bound counted in bytes shows.
std::string resolution_accents(std::size_t count) {
  // The bound cases below rest on this width. 3986 characters take 7972 bytes, far past 4000, yet
  // with the two characters of "; " and the twelve of "coffee beans" they make exactly 4000
  // characters and are merged. One more character makes 4001, and the group is skipped.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\xC3\xA9";
  return text;
}

// Fields a case leaves out keep their empty defaults, and these are checked too: a case without
// reported lists expects no coordinator call at all.
struct ResolutionCase {
  const char* name;
  // The anchor first; the strategy answers the others for it.
  Rows group;
  // Unset means the client answers no row, which the job takes as a failed update. Cases that
  // expect no "update" call can leave it so, since it is then not asked for.
  std::optional<Chunk> updated;            // the client's update answer
  // An empty list is not the same as unset: it scripts a client that confirms no delete, which
  // makes the group partial.
  std::optional<Rows> delete_answer;       // unset: the client deletes what it is asked to
  Calls calls;
  // The outer list has one entry per call, so {{}} is one call that reports no updated row, while
  // {} is no call. A group that is updated and then deleted gives two entries, {{"m1"}, {}}.
  std::vector<std::vector<std::string>> reported_updated;  // ids per coordinator call
  // Runs in step with the list above, entry by entry. The ids come in the group's order, not the
  // client's: an answer of m3, m2 is reported as m2, m3. Ids from outside the group are left out.
  std::vector<std::vector<std::string>> reported_deleted;
  GroupOutcome decision;
  SemanticMemoryDedupeRunResult counters;
};

class DedupeJobResolution : public DedupeJobTest,
                            public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(DedupeJobResolution, UpdatesDeletesReportsAndDecides) {
  const ResolutionCase& c = GetParam();
  scanner->pages = {c.group};
  // The other rows are scanned as well as found. Since the cases expect a single "find m1", they
  // also show that a group claims its rows even when it ends up skipped.
  strategy->answers[c.group.front().id] = Rows(c.group.begin() + 1, c.group.end());
  client->updated = c.updated;
  if (c.delete_answer) client->answers["delete"] = *c.delete_answer;

  const SemanticMemoryDedupeRunResult result = run();

  EXPECT_EQ(client->calls, c.calls);
  std::vector<std::vector<std::string>> reported_updated, reported_deleted;
  // Only ids are compared here; the content and metadata of reported rows have a test of their own
  // further down.
  for (const auto& received : coordinator->received) {
    reported_updated.push_back(ids(received.updated_memories));
    reported_deleted.push_back(ids(received.deleted_memories));
  }
  EXPECT_EQ(reported_updated, c.reported_updated);
  EXPECT_EQ(reported_deleted, c.reported_deleted);
  // Has to stop the test on failure, since front() on an empty list is undefined.
  ASSERT_EQ(result.decisions.size(), 1u);
  EXPECT_EQ(result.decisions.front().event(), c.decision.event);
  EXPECT_EQ(result.decisions.front(), partition_decision(c.decision));
  EXPECT_EQ(counters_of(result), c.counters);
}

std::string resolution_case_name(const ::testing::TestParamInfo<ResolutionCase>& info) {
  return info.param.name;
}

// Some cases turn on a detail. Importance outweighs date: m2 of day 1 survives m1 of day 5, and
// its text is not rewritten. "Likes tea" and " likes TEA " count as the same text, so case and
// outer spaces do not call for an update. In the partial case m2, m3 and m4 are to be deleted and
// two are confirmed, which leaves m4 as failed. In the last case "elsewhere" is counted, making
// two deleted memories, while the empty id is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, DedupeJobResolution,
    ::testing::Values(
        ResolutionCase{
            .name = "TwoImportantRowsAreLeftAlone",
            .group = {dated("m1", "tea", 1, kImportant), dated("m2", "green tea", 2, kImportant, 0.9),
                      dated("m3", "tea leaves", 3, {}, 0.8)},
            .calls = {"find m1"},
            .decision = {.event = "dedupe_group_skipped_important", .group_memory_ids = {"m1", "m2", "m3"},
                         .canonical_candidate_id = "m2",
                         .reason = "multiple_important_memories", .similarity_score = 0.9},
            .counters = {.processed_targets = 1, .processed_groups = 1, .skipped_important_groups = 1}},
        ResolutionCase{
            .name = "AnImportantCanonicalKeepsItsContent",
            .group = {dated("m1", "green tea", 5, {}, std::nullopt), dated("m2", "tea", 1, kImportant, 0.7)},
            .calls = {"find m1", "delete", "synchronize"},
            .reported_updated = {{}},
            .reported_deleted = {{"m1"}},
            .decision = {.event = "dedupe_group_merged", .group_memory_ids = {"m1", "m2"},
                         .canonical_candidate_id = "m2", .canonical_memory_id = "m2",
                         .deleted_memory_ids = {"m1"}, .similarity_score = 0.7},
            .counters = {.processed_targets = 1, .processed_groups = 1, .merged_groups = 1,
                         .deleted_memories = 1}},
        ResolutionCase{
            .name = "RepeatedContentNeedsNoUpdate",
            .group = {dated("m1", "Likes tea", 2), dated("m2", " likes TEA ", 1, {}, 0.95)},
            .calls = {"find m1", "delete", "synchronize"},
            .reported_updated = {{}},
            .reported_deleted = {{"m2"}},
            .decision = {.event = "dedupe_group_merged", .group_memory_ids = {"m1", "m2"},
                         .canonical_candidate_id = "m1", .canonical_memory_id = "m1",
                         .deleted_memory_ids = {"m2"}, .similarity_score = 0.95},
            .counters = {.processed_targets = 1, .processed_groups = 1, .merged_groups = 1,
                         .deleted_memories = 1}},
        ResolutionCase{
            .name = "AnAbsentUpdateDeletesNothing",
            .group = {dated("m1", "tea", 2), dated("m2", "coffee", 1, {}, 0.8)},
            .updated = std::nullopt,
            .calls = {"find m1", "update"},
            .decision = {.event = "dedupe_group_skipped", .group_memory_ids = {"m1", "m2"},
                         .canonical_candidate_id = "m1",
                         .reason = "canonical_update_failed", .similarity_score = 0.8},
            .counters = {.processed_targets = 1, .processed_groups = 1, .skipped_groups = 1}},
        ResolutionCase{
            .name = "TwoOfThreeDeletedIsPartial",
            .group = {dated("m1", "tea", 9), dated("m2", "coffee", 1, {}, 0.7),
                      dated("m3", "juice", 2, {}, 0.9), dated("m4", "water", 3, {}, 0.8)},
            .updated = Chunk{.id = "m1", .content = "tea; coffee; juice; water"},
            .delete_answer = Rows{{.id = "m3"}, {.id = "m2"}},
            .calls = {"find m1", "update", "synchronize", "delete", "synchronize"},
            .reported_updated = {{"m1"}, {}},
            .reported_deleted = {{}, {"m2", "m3"}},
            .decision = {.event = "dedupe_group_partial", .group_memory_ids = {"m1", "m2", "m3", "m4"},
                         .canonical_candidate_id = "m1", .canonical_memory_id = "m1",
                         .deleted_memory_ids = {"m3", "m2"}, .failed_delete_memory_ids = {"m4"},
                         .reason = "delete_incomplete", .similarity_score = 0.9, .updated = true},
            .counters = {.processed_targets = 1, .processed_groups = 1, .partial_groups = 1,
                         .updated_memories = 1, .deleted_memories = 2}},
        ResolutionCase{
            .name = "NothingDeletedStillReports",
            .group = {dated("m1", "tea", 2), dated("m2", "tea", 1, {}, 0.99)},
            .delete_answer = Rows{},
            .calls = {"find m1", "delete", "synchronize"},
            .reported_updated = {{}},
            .reported_deleted = {{}},
            .decision = {.event = "dedupe_group_partial", .group_memory_ids = {"m1", "m2"},
                         .canonical_candidate_id = "m1", .canonical_memory_id = "m1",
                         .failed_delete_memory_ids = {"m2"},
                         .reason = "delete_incomplete", .similarity_score = 0.99},
            .counters = {.processed_targets = 1, .processed_groups = 1, .partial_groups = 1}},
        ResolutionCase{
            .name = "ClientReportedIdOutsideTheGroupIsCountedButNotReported",
            .group = {dated("m1", "tea", 2), dated("m2", "tea", 1, {}, 0.6)},
            .delete_answer = Rows{{.id = "m2"}, {.id = "elsewhere"}, {.id = ""}},
            .calls = {"find m1", "delete", "synchronize"},
            .reported_updated = {{}},
            .reported_deleted = {{"m2"}},
            .decision = {.event = "dedupe_group_merged", .group_memory_ids = {"m1", "m2"},
                         .canonical_candidate_id = "m1", .canonical_memory_id = "m1",
                         .deleted_memory_ids = {"m2", "elsewhere"}, .similarity_score = 0.6},
            .counters = {.processed_targets = 1, .processed_groups = 1, .merged_groups = 1,
                         .deleted_memories = 2}}),
    resolution_case_name);

// A merge stops at the longest text it may write (MAX_MERGED_CONTENT_CHARS, counted in
// characters): the group whose merged text would pass it is left as it is, both memories kept,
// so near-duplicates merged run after run never chain into one ever longer memory.
INSTANTIATE_TEST_SUITE_P(
    MergeBound, DedupeJobResolution,
    ::testing::Values(
        ResolutionCase{
            .name = "AMergeUpToTheBoundIsMade",
            .group = {dated("m1", resolution_accents(3986), 2), dated("m2", "coffee beans", 1, {}, 0.9)},
            .updated = Chunk{.id = "m1", .content = resolution_accents(3986) + "; coffee beans"},
            .calls = {"find m1", "update", "synchronize", "delete", "synchronize"},
            .reported_updated = {{"m1"}, {}},
            .reported_deleted = {{}, {"m2"}},
            .decision = {.event = "dedupe_group_merged", .group_memory_ids = {"m1", "m2"},
                         .canonical_candidate_id = "m1", .canonical_memory_id = "m1",
                         .deleted_memory_ids = {"m2"}, .similarity_score = 0.9, .updated = true},
            .counters = {.processed_targets = 1, .processed_groups = 1, .merged_groups = 1,
                         .updated_memories = 1, .deleted_memories = 1}},
        ResolutionCase{
            .name = "AMergePastTheBoundIsSkippedAndBothKept",
            .group = {dated("m1", resolution_accents(3987), 2), dated("m2", "coffee beans", 1, {}, 0.9)},
            .calls = {"find m1"},
            .decision = {.event = "dedupe_group_skipped", .group_memory_ids = {"m1", "m2"},
                         .canonical_candidate_id = "m1",
                         .reason = "merged_content_too_long", .similarity_score = 0.9},
            .counters = {.processed_targets = 1, .processed_groups = 1, .skipped_groups = 1}}),
    resolution_case_name);

// The text is plain ASCII here, and the line gives the sum: 3990 characters, two for the separator
// and twelve for "coffee beans" make 4004. The whole list is compared, so a second warning would
// fail the test too.
TEST_F(DedupeJobTest, AMergePastTheBoundIsNamedInTheLog) {
  test_support::LogCapture job_logs("vesk_memory.dedupe.semantic.job");
  const Rows group = {dated("m1", std::string(3990, 'x'), 2), dated("m2", "coffee beans", 1, {}, 0.9)};
  scanner->pages = {group};
  strategy->answers["m1"] = Rows(group.begin() + 1, group.end());

  (void)run();

  EXPECT_EQ(job_logs.texts(LogLevel::warning),
            std::vector<std::string>{
                "semantic_memory_dedupe_group_skipped scope=USER user_id=u1 agent_id=a1 source=u1 target=a1 "
                "canonical_memory_id=m1 group_memory_ids=['m1', 'm2'] reason=merged_content_too_long "
                "merged_chars=4004 max_merged_chars=4000: both memories are kept as they are"});
}

// The update names the owner and the merged content only: the owner's metadata keys are the
// library's and stay as stored; the delete is narrowed by them.
TEST_F(DedupeJobTest, TheCanonicalUpdateCarriesTheMergedContentAndTheOwnersFilters) {
  // m1 has the latest date and is therefore the canonical row. It is the only one scanned, so the
  // run uses a window, in which a row is searched even when alone.
  scanner->pages = {{dated("m1", "tea", 3)}};
  strategy->answers["m1"] = {dated("m2", "coffee", 2, {}, 0.8), dated("m3", "juice", 1, {}, 0.7)};
  // The update needs an answer, because without one the job deletes nothing and there would be no
  // delete request to look at.
  client->updated = Chunk{.id = "m1", .content = "tea; coffee; juice"};

  run_window();

  ASSERT_EQ(client->updates.size(), 1u);
  const clients::UpdateArgs& update = client->updates.front();
  EXPECT_EQ(update.memory_id, "m1");
  // The canonical row's text comes first, then those of the other rows, joined by "; ".
  EXPECT_EQ(update.new_content, "tea; coffee; juice");
  EXPECT_EQ(update.user_id, "u1");
  EXPECT_EQ(update.agent_id, "a1");
  EXPECT_EQ(update.scopes, (std::set<MemoryScope>{MemoryScope::USER}));
  EXPECT_EQ(update.metadata, std::nullopt);
  EXPECT_EQ(update.is_important, std::nullopt);
  ASSERT_EQ(client->deletes.size(), 1u);
  const clients::DeleteArgs& request = client->deletes.front();
  EXPECT_EQ(request.memory_ids, (std::vector<std::string>{"m2", "m3"}));
  EXPECT_EQ(request.user_id, "u1");
  EXPECT_EQ(request.agent_id, "a1");
  EXPECT_EQ(request.scopes, (std::set<MemoryScope>{MemoryScope::USER}));
  // Source and target narrow the delete to one direction of the pair, in addition to the user,
  // agent and scope.
  EXPECT_EQ(request.metadata, (Json{{"source", "u1"}, {"target", "a1"}}));
}

// In the first case the returned b replaces the stored one, c is added and a, which the answer
// does not mention, stays. An answer with empty or null metadata takes nothing away: the report
// keeps a and b as stored.
TEST_F(DedupeJobTest, TheUpdateReportLaysTheReturnedMetadataOverTheCanonicalRows) {
  struct Case {
    Json returned_metadata;
    Json expected_custom;
  };
  const Case cases[] = {
      {{{"b", "3"}, {"c", "4"}}, {{"a", "1"}, {"b", "3"}, {"c", "4"}}},
      {Json::object(), {{"a", "1"}, {"b", "2"}}},
      {nullptr, {{"a", "1"}, {"b", "2"}}},
  };
  for (const Case& c : cases) {
    // The coordinator is shared by all the cases, and each one expects exactly two reports: one
    // after the update, one after the delete. Without this the second case would find four.
    coordinator->received.clear();
    // Both rows carry the same a and b. If the custom values differed, the pair would count as
    // incompatible and be skipped before any update.
    const Chunk canonical = dated("m1", "tea", 3, {{"a", "1"}, {"b", "2"}});
    scanner->pages = {{canonical}};
    strategy->answers["m1"] = {dated("m2", "coffee", 2, {{"a", "1"}, {"b", "2"}}, 0.8)};
    client->updated = Chunk{.id = "m1", .content = "tea; coffee", .metadata = c.returned_metadata};

    run_window();

    ASSERT_EQ(coordinator->received.size(), 2u) << c.returned_metadata;
    ASSERT_EQ(coordinator->received[0].updated_memories.size(), 1u);
    const Chunk& reported = coordinator->received[0].updated_memories.front();
    // Starts from the full stored metadata, so the role, source, target and "updated_at" have to
    // survive in the report as well as the custom keys.
    Json expected = canonical.metadata;
    expected.update(c.expected_custom);
    EXPECT_EQ(reported.id, "m1");
    EXPECT_EQ(reported.content, "tea; coffee");
    EXPECT_EQ(reported.metadata, expected) << c.returned_metadata;
    // The deleted row is reported whole, as the search answered it with its score, although the
    // client's delete answer holds nothing but its id.
    EXPECT_EQ(coordinator->received[1].deleted_memories,
              (Rows{dated("m2", "coffee", 2, {{"a", "1"}, {"b", "2"}}, 0.8)}));
  }
}

// The client confirms two of the three deletes, so the line counts two deleted and one failed and
// names m4 alone. No warning is written for each row.
TEST_F(DedupeJobTest, APartialGroupWritesOneWarningLine) {
  scanner->pages = {{dated("m1", "tea", 9)}};
  strategy->answers["m1"] = {dated("m2", "coffee", 1, {}, 0.7), dated("m3", "juice", 2, {}, 0.9),
                             dated("m4", "water", 3, {}, 0.8)};
  client->updated = Chunk{.id = "m1", .content = "tea; coffee; juice; water"};
  client->answers["delete"] = {{.id = "m3"}, {.id = "m2"}};

  run_window();

  EXPECT_EQ(logs.texts(LogLevel::warning),
            std::vector<std::string>{
                "semantic_memory_dedupe_partial scope=USER user_id=u1 agent_id=a1 source=u1 "
                "target=a1 canonical_memory_id=m1 deleted_count=2 failed_delete_count=1 "
                "failed_delete_memory_ids=['m4'] reason=delete_incomplete"});
}

TEST_F(DedupeJobTest, WithoutACoordinatorTheSameChangesAreMadeAndNothingIsReported) {
  // Has to be set before the run, because run() builds the job and picks the coordinator at that
  // moment.
  with_coordinator = false;
  scanner->pages = {{dated("m1", "tea", 3)}};
  strategy->answers["m1"] = {dated("m2", "coffee", 2, {}, 0.8)};
  client->updated = Chunk{.id = "m1", .content = "tea; coffee"};

  const SemanticMemoryDedupeRunResult result = run_window();

  // Both "synchronize" calls are gone, while the update and the delete keep their order and the
  // counters below move as they would with a coordinator.
  EXPECT_EQ(client->calls, (Calls{"find m1", "update", "delete"}));
  EXPECT_TRUE(coordinator->received.empty());
  EXPECT_EQ(result.merged_groups, 1);
  EXPECT_EQ(result.updated_memories, 1);
  EXPECT_EQ(result.deleted_memories, 1);
}

// The update is reported before the delete is tried. When the delete throws, the coordinator has
// therefore already heard of the new content, and the error leaves run() without a second report
// or any result.
TEST_F(DedupeJobTest, AFailedDeleteAfterAnUpdateEndsTheRunWithTheUpdateReported) {
  scanner->pages = {{dated("m1", "tea", 3)}};
  strategy->answers["m1"] = {dated("m2", "coffee", 2, {}, 0.8)};
  client->updated = Chunk{.id = "m1", .content = "tea; coffee"};
  client->errors["delete"] = std::make_exception_ptr(host::RuntimeError("store down"));

  EXPECT_THROW(run_window(), host::RuntimeError);

  EXPECT_EQ(client->calls, (Calls{"find m1", "update", "synchronize", "delete"}));
  // Stops the test unless there is exactly one line, which also makes the index on the next line
  // valid.
  ASSERT_EQ(logs.texts(LogLevel::info).size(), 1u);  // no finished line
  EXPECT_TRUE(logs.texts(LogLevel::info)[0].starts_with("semantic_memory_dedupe_run_started "));
}

// ---- Decision recording --------------------------------------------------------------------

// One partition whose anchors give, in order: a skipped (incompatible) and a merged decision for
// m1, a skipped-important decision for m4, and a skipped (update failed) decision for m7.
class DedupeJobRecording : public DedupeJobTest {
 protected:
  // Only m1, m4 and m7 are scanned; the others come from the searches. m2 shares m1's topic and
  // its text, so it merges without an update, while m3 has another topic and is set aside. m4 and
  // m5 are both important, so neither may be deleted. m7 and m8 differ in text, and with no answer
  // to the update their group is skipped.
  DedupeJobRecording() {
    const Json k1 = {{"topic", "drinks"}};
    scanner->pages = {{dated("m1", "tea", 9, k1), dated("m4", "rain", 8, kImportant),
                       dated("m7", "cats", 7)}};
    strategy->answers["m1"] = {dated("m2", "tea", 1, k1, 0.9),
                               dated("m3", "soup", 1, {{"topic", "food"}}, 0.5)};
    strategy->answers["m4"] = {dated("m5", "storm", 1, kImportant, 0.8)};
    strategy->answers["m7"] = {dated("m8", "dogs", 1, {}, 0.7)};
    // Only m7's group needs an update; it answers nothing.
  }
};

// Three anchors give four processed groups, because m1's candidates split into a merge and a skip.
// The two skipped groups are those of m3 and m7, and the important one has its own counter: 1 + 2
// + 1 = 4. The single deleted memory is m2.
TEST_F(DedupeJobRecording, CountersMoveByEventAndDecisionsAreKeptInOrder) {
  const SemanticMemoryDedupeRunResult result = run();

  EXPECT_EQ(counters_of(result),
            (SemanticMemoryDedupeRunResult{.processed_targets = 1, .processed_groups = 4,
                                           .merged_groups = 1, .skipped_groups = 2,
                                           .skipped_important_groups = 1, .deleted_memories = 1}));
  std::vector<std::pair<std::string, std::optional<std::string>>> recorded;
  for (const Decision& d : result.decisions) recorded.emplace_back(d.event(), d.reason());
  EXPECT_EQ(recorded, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                          {"dedupe_group_skipped", "incompatible_custom_metadata"},
                          {"dedupe_group_merged", std::nullopt},
                          {"dedupe_group_skipped_important", "multiple_important_memories"},
                          {"dedupe_group_skipped", "canonical_update_failed"}}));
}

// The result is compared whole here, without counters_of, since its decisions are expected to be
// empty anyway. The numbers are those of the test above and have to change together with them.
TEST_F(DedupeJobRecording, WithoutRetentionTheSameCountersMoveAndNoDecisionIsKept) {
  retain_decisions = false;

  const SemanticMemoryDedupeRunResult result = run();

  EXPECT_TRUE(result.decisions.empty());
  EXPECT_EQ(result, (SemanticMemoryDedupeRunResult{.processed_targets = 1, .processed_groups = 4,
                                                   .merged_groups = 1, .skipped_groups = 2,
                                                   .skipped_important_groups = 1,
                                                   .deleted_memories = 1}));
}

}  // namespace
}  // namespace vesk_memory::dedupe::job_test
