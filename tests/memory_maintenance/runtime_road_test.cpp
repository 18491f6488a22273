// Scheduled maintenance end to end on loopback: a MemoryManager with the in-process engine over
// the Elasticsearch stand-in (and, where a test runs on every road, over the embedded store in a
// file), a knowledge graph in the Neo4j stand-in (extracted by the
// OpenAI-compatible stand-in), its history in a file and retention on. When the weekly slot
// comes, the two scheduler threads it registered run on their own: stale memories leave the
// store and the graph, fresh ones stay, old history rows are trimmed; with deduplication on, a
// merged row's facts are extracted anew; a graph synchronisation that failed is queued and
// replayed by next week's run. Managers with equal configurations share the schedulers, and the
// last one to close stops them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "memory_maintenance/runtime_road_fixture.hpp"
#include "memory_maintenance/scheduler_fixtures.hpp"
#include "support/log_capture.hpp"
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"
#include "vesk_memory/utils/retrieval_touch_batcher.hpp"

namespace vesk_memory::memory_maintenance::road_test {
namespace {

using scheduler_test::eventually;
using test_support::LogLine;
using vesk_core::LogLevel;

// Whether some line of `logs` begins with `prefix`.
bool logged(const test_support::LogCapture& logs, const std::string& prefix) {
  for (const std::string& text : logs.texts()) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// A memory retrieved since it was written counts from its retrieval, recorded by the manager's
// searches in the background on this road too: one untouched for 200 days but searched today
// is kept.
TEST_P(RuntimeRoads, OneScheduledRunDeletesStaleMemoriesAndTheirFactsAndTrimsOldHistory) {
  test_support::LogCapture scheduler_logs{"vesk_memory.memory_maintenance.scheduler"};
  test_support::LogCapture runtime_logs{"vesk_memory.memory_maintenance.runtime"};
  test_support::LogCapture history_logs{"vesk_memory.memory_maintenance.sqlite_history"};
  std::unique_ptr<MemoryManager> manager = this->manager();
  ASSERT_TRUE(manager->holds_memory_maintenance_schedulers());
  ASSERT_NE(detail::registered_scheduler(vector_key()), nullptr);
  ASSERT_NE(detail::registered_scheduler(history_key()), nullptr);

  // Two owners; each keeps one fresh row and has one untouched for 200 days; a third owner's
  // only row is as old, but searched today.
  const std::string alice_fresh = add(*manager, "alice", "Ana works at Acme");
  const std::string alice_stale = add(*manager, "alice", "Ana lives in Lisbon");
  const std::string bob_fresh = add(*manager, "bob", "Bo lives in Lisbon");
  const std::string bob_stale = add(*manager, "bob", "Bo works at Beta");
  const std::string dora_retrieved = add(*manager, "dora", "Bo works at Acme");
  for (const std::string& id : {alice_stale, bob_stale, dora_retrieved}) backdate(id, std::chrono::days{200});
  const auto found = loop.run_until_complete(manager->search({.query = "Bo works at Acme", .user_id = "dora", .agent_id = AGENT}));
  ASSERT_TRUE(std::any_of(found.begin(), found.end(), [&](const vesk_core::Chunk& row) { return row.id == dora_retrieved; }));
  ASSERT_TRUE(manager->retrieval_touch_batcher()->flush_task().valid()) << "the search queued no retrieval time";
  loop.run_until_complete(manager->retrieval_touch_batcher()->flush_task().wait());
  ASSERT_TRUE(stored_metadata(dora_retrieved).contains("retrieved_at")) << stored_metadata(dora_retrieved).dump();
  ASSERT_EQ(graph_owners(), (std::set<std::string>{source_of(alice_fresh), source_of(alice_stale), source_of(bob_fresh),
                                                   source_of(bob_stale), source_of(dora_retrieved)}));
  std::set<std::string> fresh_history = history_ids();
  for (const std::string& id : legacy_history_ids()) ASSERT_EQ(fresh_history.erase(id), 1u) << id;
  ASSERT_FALSE(fresh_history.empty());  // the engine's own record of the adds
  // Nothing has run before the slot.
  EXPECT_EQ(vector_runs_ended(), 0);
  EXPECT_FALSE(logged(history_logs, "mem0_sqlite_history_retention_finished"));

  clock->set(slot);
  ASSERT_TRUE(eventually([&] { return vector_runs_ended() > 0; })) << "the vector-store run never ended";
  ASSERT_TRUE(eventually([&] { return logged(history_logs, "mem0_sqlite_history_retention_finished"); }))
      << "the history run never ended";

  EXPECT_EQ(memory_ids(), (std::set<std::string>{alice_fresh, bob_fresh, dora_retrieved}));
  EXPECT_EQ(graph_owners(),
            (std::set<std::string>{source_of(alice_fresh), source_of(bob_fresh), source_of(dora_retrieved)}));
  EXPECT_EQ(history_ids(), fresh_history);

  // Closing the only owner stops both threads; only then are all the runs' lines written.
  EXPECT_TRUE(close_last_owner(*manager));
  EXPECT_EQ(detail::registered_scheduler(vector_key()), nullptr);
  EXPECT_EQ(detail::registered_scheduler(history_key()), nullptr);
  // Both runs were clean: no failed or partial run, no failed clean-up, no lost retry.
  for (const LogLine& line : scheduler_logs.level_lines()) EXPECT_LT(line.level, LogLevel::warning) << line.text;
  for (const LogLine& line : runtime_logs.level_lines()) EXPECT_LT(line.level, LogLevel::warning) << line.text;
  if (memory_road == MemoryRoad::elasticsearch) EXPECT_EQ(es.open_point_in_time_count(), 0u);
}

TEST_P(RuntimeRoads, ARunWithDeduplicationMergesDuplicatesAndTheGraphFollowsTheMergedRow) {
  test_support::LogCapture scheduler_logs{"vesk_memory.memory_maintenance.scheduler"};
  test_support::LogCapture runtime_logs{"vesk_memory.memory_maintenance.runtime"};
  std::unique_ptr<MemoryManager> manager = this->manager(/*dedupe=*/true);
  // Near-duplicates of one owner: only the older one names Lisbon.
  const std::string older = add(*manager, "carol", "Ana works at Acme in Lisbon");
  const std::string newer = add(*manager, "carol", "Ana works at Acme");
  const std::string other = add(*manager, "bob", "Bo works at Beta");
  backdate(older, std::chrono::days{2});
  ASSERT_EQ(names_owned_by(source_of(newer)), (std::set<std::string>{"Ana", "Acme"}));

  clock->set(slot);
  ASSERT_TRUE(eventually([&] { return vector_runs_ended() > 0; })) << "the vector-store run never ended";

  EXPECT_EQ(memory_ids(), (std::set<std::string>{newer, other}));
  EXPECT_EQ(stored_text(newer), "Ana works at Acme; Ana works at Acme in Lisbon");
  // The merged row's facts were extracted anew on the scheduler's thread (Lisbon came with the
  // older text); the deleted row owns nothing any more.
  EXPECT_EQ(graph_owners(), (std::set<std::string>{source_of(newer), source_of(other)}));
  EXPECT_EQ(names_owned_by(source_of(newer)), (std::set<std::string>{"Ana", "Acme", "Lisbon"}));
  EXPECT_EQ(names_owned_by(source_of(other)), (std::set<std::string>{"Bo", "Beta"}));

  EXPECT_TRUE(close_last_owner(*manager));
  for (const LogLine& line : scheduler_logs.level_lines()) EXPECT_LT(line.level, LogLevel::warning) << line.text;
  for (const LogLine& line : runtime_logs.level_lines()) EXPECT_LT(line.level, LogLevel::warning) << line.text;
}

TEST_P(RuntimeRoads, AGraphFailureIsQueuedAndNextWeeksRunDetachesTheDeletedRow) {
  test_support::LogCapture runtime_logs{"vesk_memory.memory_maintenance.runtime"};
  std::unique_ptr<MemoryManager> manager = this->manager();
  const std::string fresh = add(*manager, "alice", "Ana works at Acme");
  const std::string stale = add(*manager, "alice", "Ana lives in Lisbon");
  backdate(stale, std::chrono::days{200});
  test_support::LogCapture graph_logs{"MemoryKnowledgeOrchestrator"};

  // This week the graph store refuses every attempt at the stale row's detach: the row leaves
  // the memory store, its facts stay, and the synchronisation is queued.
  neo4j.inject_fault({.kind = "fetch_contribution_relationships",
                      .code = "Neo.ClientError.General.ForbiddenOnReadOnlyDatabase",
                      .times = knowledge::MAINTENANCE_KNOWLEDGE_SYNC_MAX_ATTEMPTS});
  clock->set(slot);
  ASSERT_TRUE(eventually([&] { return vector_runs_ended() == 1; })) << "this week's run never ended";
  // The driver's words (the server's code and message) at debug only; the warning names the class.
  const std::string refused =
      "Knowledge delete failed for memory_id=" + stale + " source_id=" + source_of(stale) + ": ClientError";
  const std::string driver_said = "Knowledge delete failure detail memory_id=" + stale +
                                  " message=Neo.ClientError.General.ForbiddenOnReadOnlyDatabase: injected";
  EXPECT_EQ(graph_logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::warning, refused},
                                  {LogLevel::debug, driver_said},
                                  {LogLevel::warning, refused},
                                  {LogLevel::debug, driver_said},
                                  {LogLevel::warning, refused},
                                  {LogLevel::debug, driver_said},
                                  {LogLevel::warning, "memory_maintenance_knowledge_sync_failed action=delete memory_id=" +
                                                          stale + " attempts=3"}}));
  EXPECT_EQ(memory_ids(), std::set<std::string>{fresh});
  EXPECT_EQ(graph_owners(), (std::set<std::string>{source_of(fresh), source_of(stale)}));
  EXPECT_EQ(queued_retries(), 1u);
  EXPECT_TRUE(runtime_logs.level_lines().empty());

  // Next week's run replays it before anything else, now that the store answers.
  clock->set(slot + std::chrono::days{7});
  ASSERT_TRUE(eventually([&] { return vector_runs_ended() == 2; })) << "next week's run never ended";
  EXPECT_EQ(graph_owners(), std::set<std::string>{source_of(fresh)});
  EXPECT_EQ(queued_retries(), 0u);
  EXPECT_EQ(runtime_logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::info, "memory_maintenance_knowledge_retry_replayed loaded=1 resolved=1"}}));
  EXPECT_TRUE(close_last_owner(*manager));
}

TEST_F(RuntimeRoad, AnEqualManagerSharesBothSchedulersAndClosingBothStopsThem) {
  test_support::LogCapture logs{"vesk_memory.memory_maintenance.scheduler"};
  const std::string vector = vector_key();
  const std::string sqlite = history_key();
  const MemoryMaintenanceSettings active = settings();

  std::unique_ptr<MemoryManager> first = manager();
  const auto vector_scheduler = detail::registered_scheduler(vector);
  const auto history_scheduler = detail::registered_scheduler(sqlite);
  ASSERT_NE(vector_scheduler, nullptr);
  ASSERT_NE(history_scheduler, nullptr);
  EXPECT_NE(vector_scheduler, history_scheduler);

  std::unique_ptr<MemoryManager> second = manager();
  EXPECT_EQ(detail::registered_scheduler(vector), vector_scheduler);
  EXPECT_EQ(detail::registered_scheduler(sqlite), history_scheduler);
  auto reused = [&](const std::string& key) {
    return std::vector<LogLine>{
        {LogLevel::debug, "memory_maintenance_scheduler_reused scheduler_key=" + key + " ref_count=2"},
        {LogLevel::debug, "memory_maintenance_scheduler_reuse_ignored_input scheduler_key=" + key +
                              " active_settings=" + active.to_string() + " incoming_settings=" +
                              active.to_string() + " active_runner=_runner incoming_runner=_runner"}};
  };
  std::vector<LogLine> expected = {
      {LogLevel::info, "memory_maintenance_scheduler_registered scheduler_key=" + vector + " ref_count=1"},
      {LogLevel::info, "memory_maintenance_scheduler_registered scheduler_key=" + sqlite + " ref_count=1"}};
  for (const std::string& key : {vector, sqlite}) {
    for (LogLine& line : reused(key)) expected.push_back(std::move(line));
  }
  // Each start says when its first run comes, by the real clock: checked apart.
  std::vector<LogLine> seen;
  std::vector<std::string> started;
  for (LogLine& line : logs.level_lines()) {
    if (line.text.starts_with("memory_maintenance_scheduler_started ")) {
      started.push_back(line.text);
    } else {
      seen.push_back(std::move(line));
    }
  }
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(started[0].starts_with("memory_maintenance_scheduler_started scheduler_key=" + vector + " next_run_at="));
  EXPECT_TRUE(started[1].starts_with("memory_maintenance_scheduler_started scheduler_key=" + sqlite + " next_run_at="));

  // The first to close leaves both threads to the other owner.
  logs.clear();
  loop.run_until_complete(first->aclose());
  EXPECT_FALSE(first->holds_memory_maintenance_schedulers());
  EXPECT_TRUE(second->holds_memory_maintenance_schedulers());
  EXPECT_TRUE(vector_scheduler->is_alive());
  EXPECT_TRUE(history_scheduler->is_alive());
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{
                {LogLevel::debug, "memory_maintenance_scheduler_released scheduler_key=" + vector + " ref_count=1"},
                {LogLevel::debug, "memory_maintenance_scheduler_released scheduler_key=" + sqlite + " ref_count=1"}}));

  logs.clear();
  loop.run_until_complete(second->aclose());
  EXPECT_EQ(detail::registered_scheduler(vector), nullptr);
  EXPECT_EQ(detail::registered_scheduler(sqlite), nullptr);
  EXPECT_TRUE(eventually([&] { return !vector_scheduler->is_alive() && !history_scheduler->is_alive(); }));
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{
                {LogLevel::debug, "memory_maintenance_scheduler_released scheduler_key=" + vector + " ref_count=0"},
                {LogLevel::debug, "memory_maintenance_scheduler_released scheduler_key=" + sqlite + " ref_count=0"}}));
}

INSTANTIATE_TEST_SUITE_P(Roads, RuntimeRoads, ::testing::Values(MemoryRoad::elasticsearch, MemoryRoad::embedded_file),
                         [](const auto& info) { return memory_road_name(info.param); });

}  // namespace
}  // namespace vesk_memory::memory_maintenance::road_test
