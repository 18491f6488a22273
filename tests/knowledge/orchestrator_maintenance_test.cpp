// The knowledge orchestrator as the maintenance mutation coordinator: batches of four, the
// bounded retries with their pauses, and which rows are reported synchronised or failed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/sync.hpp"
#include "knowledge/orchestration_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/settle.hpp"
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"

namespace vesk_memory::knowledge {
namespace {

using host::Json;
using memory_maintenance::MemoryMaintenanceMutationResult;
using memory_maintenance::SynchronizeMaintenanceMutationsArgs;
using orchestration_testing::ids_of;
using orchestration_testing::PagedMemoryClient;
using orchestration_testing::RecordingExtractor;
using orchestration_testing::RecordingKnowledgeClient;
using orchestration_testing::row;
using orchestration_testing::Rows;
using test_support::run_task;
using vesk_core::LogLevel;
using Ids = std::vector<std::string>;

// A row maintenance reports, with an identity the replacement can resolve.
vesk_core::Chunk owned(std::string id, std::string content = "Ana works at Acme") {
  // Both identity keys are filled for whatever id is passed, so owned("") differs from a usable
  // row only in its blank id.
  return row(std::move(id), std::move(content), {{"user_id", "u"}, {"agent_id", "a"}});
}

// Each test fills the input rows, scripts the fakes, runs one synchronisation and then compares
// the result lists with what the fakes recorded. The orchestrator is built on demand from the
// current members, so a test that swaps graph must do so before calling make or synchronize.
class OrchestratorMaintenanceTest : public ::testing::Test {
 protected:
  // With with_graph false the orchestrator gets a null client while the graph member stays alive,
  // which lets a test assert that it received no calls.
  std::shared_ptr<MemoryKnowledgeOrchestrator> make(bool with_graph = true) {
    return std::make_shared<MemoryKnowledgeOrchestrator>(MemoryKnowledgeOrchestrator::Options{
        .memory_client = std::make_shared<PagedMemoryClient>(),
        .text_to_graph_extractor = extractor,
        .knowledge_client = with_graph ? graph : nullptr,
        .maintenance_retry_sleep = [this](std::chrono::milliseconds delay) -> host::Task<void> {
          // The requested delay is recorded and the coroutine returns at once, so retries cost no
          // real time and their pauses can be counted exactly.
          pauses.push_back(delay);
          co_return;
        }});
  }

  // Every call builds a new orchestrator, but the fakes, pauses and logs are the fixture's and
  // keep what earlier calls left in them. Tests that loop over cases therefore reset them first.
  MemoryMaintenanceMutationResult synchronize(Rows updated, Rows deleted, bool with_graph = true) {
    auto orchestrator = make(with_graph);
    SynchronizeMaintenanceMutationsArgs args{.updated_memories = std::move(updated),
                                             .deleted_memories = std::move(deleted)};
    return run_task(orchestrator->synchronize_maintenance_mutations(std::move(args)));
  }

  std::shared_ptr<RecordingExtractor> extractor = std::make_shared<RecordingExtractor>();
  std::shared_ptr<RecordingKnowledgeClient> graph = std::make_shared<RecordingKnowledgeClient>();
  std::vector<std::chrono::milliseconds> pauses;
  test_support::LogCapture logs{"MemoryKnowledgeOrchestrator"};
};

TEST_F(OrchestratorMaintenanceTest, AFirstBatchOfFourHoldsTheNext) {
  // The fake holds only a pointer to this event, so it is declared outside the coroutine and
  // outlives the whole run.
  host::Event gate;
  graph->replace_gate = &gate;
  graph->replaces_wanted = 4;
  auto orchestrator = make();
  // The lambda is a coroutine that captures by reference, and its captures live in the closure,
  // not in the coroutine frame. The closure is a temporary that lasts until the end of this full
  // expression, so run_task must finish the task within it.
  MemoryMaintenanceMutationResult result = run_task([&]() -> host::Task<MemoryMaintenanceMutationResult> {
    SynchronizeMaintenanceMutationsArgs args{
        .updated_memories = {owned("m1"), owned("m2"), owned("m3"), owned("m4"), owned("m5"), owned("m6"),
                             owned("m7")}};
    // The synchronisation has to run as its own task: awaiting it here would block on the gate,
    // which is set only further down.
    auto running = host::create_task(orchestrator->synchronize_maintenance_mutations(std::move(args)));
    // The time limit keeps a batch smaller than four from hanging the test.
    co_await host::wait_for(graph->replaces_arrived.wait(), std::chrono::seconds(10));
    // Gives a fifth row that was wrongly started the chance to reach the graph; without this the
    // check below could pass merely because it ran too early.
    co_await test_support::settle();
    // Four rows are in flight and the fifth has not started.
    EXPECT_EQ(graph->calls, (Ids{"replace:kg-memory-row:m1", "replace:kg-memory-row:m2", "replace:kg-memory-row:m3",
                                 "replace:kg-memory-row:m4"}));
    // The gate is set once and not closed again, so the second batch, m5 to m7, gets through on it
    // as well.
    gate.set();
    co_return co_await running.wait();
  }());
  EXPECT_EQ(graph->calls.size(), 7u);
  EXPECT_EQ(ids_of(result.synchronized_updated_memories), (Ids{"m1", "m2", "m3", "m4", "m5", "m6", "m7"}));
  EXPECT_TRUE(result.failed_updated_memories.empty());
}

TEST_F(OrchestratorMaintenanceTest, EachRowIsAttemptedUpToThreeTimesWithCountedPauses) {
  const std::string replace_failed =
      "Knowledge replace failed for memory_id=m1 source_id=kg-memory-row:m1: RuntimeError";
  const std::string delete_failed =
      "Knowledge delete failed for memory_id=m1 source_id=kg-memory-row:m1: RuntimeError";
  struct Case {
    const char* name;
    bool deleting;
    // One outcome per attempt, in order: false, false, true fails twice and succeeds on the third.
    std::deque<bool> outcomes;
    bool synchronized;
    std::size_t calls;
    // Pauses fall between attempts only, so there is one fewer than calls: three attempts give two
    // pauses, and none follows the last failure.
    std::size_t pauses;
    // Each failed attempt logs one warning, and a row given up on adds a closing one, so three
    // failures give four.
    Ids warnings;
  };
  const Case cases[] = {
      {"replace at once", false, {true}, true, 1, 0, {}},
      {"replace on the third attempt", false, {false, false, true}, true, 3, 2, {replace_failed, replace_failed}},
      {"replace never", false, {false, false, false}, false, 3, 2,
       {replace_failed, replace_failed, replace_failed,
        "memory_maintenance_knowledge_sync_failed action=replace memory_id=m1 attempts=3"}},
      {"detach on the second attempt", true, {false, true}, true, 2, 1, {delete_failed}},
      {"detach never", true, {false, false, false}, false, 3, 2,
       {delete_failed, delete_failed, delete_failed,
        "memory_maintenance_knowledge_sync_failed action=delete memory_id=m1 attempts=3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake drops the calls and unused outcomes of the previous case.
    graph = std::make_shared<RecordingKnowledgeClient>();
    pauses.clear();
    logs.clear();
    (c.deleting ? graph->delete_outcomes : graph->replace_outcomes) = c.outcomes;
    MemoryMaintenanceMutationResult result =
        c.deleting ? synchronize({}, {owned("m1")}) : synchronize({owned("m1")}, {});
    const Rows& synced = c.deleting ? result.synchronized_deleted_memories : result.synchronized_updated_memories;
    const Rows& failed = c.deleting ? result.failed_deleted_memories : result.failed_updated_memories;
    // The row ends in exactly one of the two lists, whatever the number of attempts before it.
    EXPECT_EQ(ids_of(synced), c.synchronized ? Ids{"m1"} : Ids{});
    EXPECT_EQ(ids_of(failed), c.synchronized ? Ids{} : Ids{"m1"});
    EXPECT_EQ(graph->calls.size(), c.calls);
    // The pause is the same 100 ms each time and does not grow with the attempts.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.pauses, std::chrono::milliseconds(100)));
    EXPECT_EQ(logs.texts(LogLevel::warning), c.warnings);
  }
}

TEST_F(OrchestratorMaintenanceTest, EachIdIsHandledOnceAndInvalidRowsAreInNoList) {
  // The two rows share an id but differ in content and user, so the checks below can tell which of
  // them was used.
  vesk_core::Chunk first_a = row("A", "first", {{"user_id", "u1"}, {"agent_id", "a"}});
  vesk_core::Chunk second_a = row("A", "second", {{"user_id", "u2"}, {"agent_id", "a"}});
  MemoryMaintenanceMutationResult result =
      synchronize({first_a, owned("B"), second_a, owned("")}, {first_a, owned(""), second_a});

  // Updates: the first row of each id.
  EXPECT_EQ(result.synchronized_updated_memories, (Rows{first_a, owned("B")}));
  // Two extractions for four updated rows: one for A, one for B, none for the repeat or the blank
  // id.
  ASSERT_EQ(extractor->calls.size(), 2u);
  EXPECT_EQ(std::get<std::string>(extractor->calls[0].messages[0].contents[0]), "first");
  // Deletes: one detach whose target comes from the first row, while the later row is listed.
  EXPECT_EQ(result.synchronized_deleted_memories, Rows{second_a});
  ASSERT_EQ(graph->deletes.size(), 1u);
  // The target carries u1 from the first row, although the row listed as synchronised is the one
  // owned by u2.
  EXPECT_EQ(graph->deletes[0].user_id, "u1");
  // A row with a blank id is not counted as a failure either; it is left out of the result
  // altogether.
  EXPECT_TRUE(result.failed_updated_memories.empty());
  EXPECT_TRUE(result.failed_deleted_memories.empty());
}

// The order matters: a replace that ran after the detach would put back the contribution of a
// memory that is gone.
TEST_F(OrchestratorMaintenanceTest, ARowInBothListsIsReplacedThenDetached) {
  MemoryMaintenanceMutationResult result = synchronize({owned("m1")}, {owned("m1")});
  EXPECT_EQ(graph->calls, (Ids{"replace:kg-memory-row:m1", "delete:kg-memory-row:m1"}));
  EXPECT_EQ(ids_of(result.synchronized_updated_memories), Ids{"m1"});
  EXPECT_EQ(ids_of(result.synchronized_deleted_memories), Ids{"m1"});
}

TEST_F(OrchestratorMaintenanceTest, WithoutAKnowledgeClientEveryValidRowIsSynchronised) {
  MemoryMaintenanceMutationResult result = synchronize({owned("m1"), owned("")}, {owned("m2")}, false);
  EXPECT_EQ(ids_of(result.synchronized_updated_memories), Ids{"m1"});
  EXPECT_EQ(ids_of(result.synchronized_deleted_memories), Ids{"m2"});
  EXPECT_TRUE(graph->calls.empty());
  EXPECT_TRUE(extractor->calls.empty());

  EXPECT_EQ(synchronize({}, {}), MemoryMaintenanceMutationResult{});
  // Covers both calls above, so the skipped blank id is not logged either.
  EXPECT_TRUE(logs.texts().empty());
}

TEST_F(OrchestratorMaintenanceTest, RowsThatCannotBeRebuiltLoseTheirOldContribution) {
  // Blank content, or no owner to rebuild under: the old facts would stay reported as
  // synchronised, so the contribution is detached instead and its outcome counts.
  struct Case {
    const char* name;
    vesk_core::Chunk memory;
    bool detach_fails;
    // Only the leading warnings are compared, because a detach that keeps failing logs more of
    // them on its retries.
    Ids warnings_head;
  };
  const Case cases[] = {
      {"blank content", owned("m1", "  "), false, {}},
      {"unresolvable owner", row("m1", "Ana works at Acme", {{"role", "user"}, {"source", "u"}}), false,
       {"Knowledge replace skipped for memory_id=m1 because canonical identity could not be resolved"}},
      {"blank content, detach failing", owned("m1", ""), true,
       {"Knowledge delete failed for memory_id=m1 source_id=kg-memory-row:m1: RuntimeError"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph = std::make_shared<RecordingKnowledgeClient>();
    logs.clear();
    // The failure is tied to the source id, not to a count of attempts, so retrying does not help
    // and the row ends as failed.
    if (c.detach_fails) graph->fail_deletes_of = {"kg-memory-row:m1"};
    MemoryMaintenanceMutationResult result = synchronize({c.memory}, {});
    EXPECT_TRUE(extractor->calls.empty());
    // Only the first call is checked, since the failing case repeats the detach.
    EXPECT_EQ(graph->calls.front(), "delete:kg-memory-row:m1");
    // Although the graph was asked to delete, the row came in as an update and is reported in the
    // update lists.
    EXPECT_EQ(ids_of(result.synchronized_updated_memories), c.detach_fails ? Ids{} : Ids{"m1"});
    EXPECT_EQ(ids_of(result.failed_updated_memories), c.detach_fails ? Ids{"m1"} : Ids{});
    const Ids warnings = logs.texts(LogLevel::warning);
    // Stops the case here if there are too few warnings; the iterator range below would otherwise
    // run past the end.
    ASSERT_GE(warnings.size(), c.warnings_head.size());
    EXPECT_EQ(Ids(warnings.begin(), warnings.begin() + c.warnings_head.size()), c.warnings_head);
  }
}

}  // namespace
}  // namespace vesk_memory::knowledge
