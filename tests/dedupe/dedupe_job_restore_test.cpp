// How the dedupe job deletes duplicates through a client that can put a deleted memory back
// under its own id: one duplicate at a time, the kept row read right before and right after
// each delete, a duplicate deleted while the kept row changed put back; and how it leaves a group
// alone through a client that can read the kept row but not put a duplicate back (a memory
// service).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dedupe/dedupe_job_fixture.hpp"
#include "host/errors.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"

namespace vesk_memory::dedupe::job_test {
namespace {

using Decision = SemanticMemoryDedupeDecision;
using vesk_core::LogLevel;

// The kept row read by id: as it was read, changed since, gone (the store's own answer), or the
// read fails.
enum class Read { same, changed, gone, fails };

// Reads by id from `stored` (answered as `reads` scripts, then as read; an id not stored reads
// as gone), deletes keeping records (as `deletes` scripts: "deleted" by default, "changed" or
// "gone"; `during_delete` runs inside each) and puts them back (as `restores` scripts, restored
// by default; `during_restore` runs inside each). Records "read <id>", "delete <id>",
// "restore <id>".
class RestoringClient final : public test_support::FakeMemoryClient,
                              public clients::ReadsMemoryById,
                              public clients::RestoresDeletedMemories {
 public:
  std::map<std::string, Chunk> stored;
  std::deque<Read> reads;
  std::map<std::string, std::string> deletes;
  std::map<std::string, clients::MemoryRestore> restores;
  std::vector<clients::StoredMemoryRecord> restored;
  std::function<void(const std::string& id)> during_delete;
  std::function<void(const std::string& id)> during_restore;

  host::Task<std::optional<Json>> read_memory(std::string memory_id) override {
    calls.push_back("read " + memory_id);
    const Read read = reads.empty() ? Read::same : reads.front();
    if (!reads.empty()) reads.pop_front();
    if (read == Read::fails) throw host::RuntimeError("store down");
    if (read == Read::gone || !stored.contains(memory_id)) co_return Json(nullptr);
    const Chunk& row = stored.at(memory_id);
    Json answer = {{"memory", row.content.value_or("")}, {"updated_at", row.metadata.value("updated_at", "")}};
    if (read == Read::changed) answer["memory"] = "rewritten";
    co_return answer;
  }

  host::Task<clients::DeletedMemoryRecords> delete_keeping_records(clients::DeleteArgs args) override {
    clients::DeletedMemoryRecords records;
    for (const std::string& id : args.memory_ids.value_or(std::vector<std::string>{})) {
      calls.push_back("delete " + id);
      if (during_delete) during_delete(id);
      const std::string how = deletes.contains(id) ? deletes.at(id) : "deleted";
      if (how == "deleted") {
        records.deleted.push_back(
            {.id = id, .payload = {{"data", stored.at(id).content.value_or("")}}, .vector = {1.0F}});
      } else if (how == "gone") {
        records.already_gone.push_back(id);
      }
    }
    co_return records;
  }

  host::Task<std::optional<clients::StoredMemoryRecord>> read_memory_record(std::string memory_id) override {
    if (!stored.contains(memory_id)) co_return std::nullopt;
    co_return clients::StoredMemoryRecord{
        .id = memory_id, .payload = {{"data", stored.at(memory_id).content.value_or("")}}, .vector = {1.0F}};
  }

  host::Task<clients::MemoryRestore> restore_memory(clients::StoredMemoryRecord record) override {
    calls.push_back("restore " + record.id);
    if (during_restore) during_restore(record.id);
    const clients::MemoryRestore answer =
        restores.contains(record.id) ? restores.at(record.id) : clients::MemoryRestore::restored;
    restored.push_back(std::move(record));
    co_return answer;
  }
};

// Reads by id, but puts nothing back: a memory service.
class ServiceClient final : public test_support::FakeMemoryClient, public clients::ReadsMemoryById {
 public:
  host::Task<std::optional<Json>> read_memory(std::string memory_id) override {
    calls.push_back("read " + memory_id);
    co_return Json{{"memory", "tea"}};
  }
};

class DedupeJobRestoring : public ::testing::Test {
 protected:
  DedupeJobRestoring() {
    strategy->calls = &client->calls;
    coordinator->calls = &client->calls;
    // m1 is kept (the latest); its duplicates say the same.
    const Rows group = {dated("m1", "tea", 9), dated("m3", "tea", 2, {}, 0.9), dated("m2", "tea", 1, {}, 0.8)};
    for (const Chunk& row : group) client->stored[row.id] = row;
    scanner->pages = {group};
    strategy->answers["m1"] = Rows(group.begin() + 1, group.end());
  }

  SemanticMemoryDedupeRunResult run(const std::shared_ptr<clients::BaseMemoryClient>& memory_client) {
    SemanticMemoryDedupeJob job({.memory_client = memory_client,
                                 .scanner = scanner,
                                 .strategy = strategy,
                                 .retain_decisions = true,
                                 .mutation_coordinator = coordinator});
    return test_support::run_task(job.run({.lookback_days = 0}));
  }

  std::shared_ptr<test_support::FakeMaintenanceScanner> scanner = test_support::FakeMaintenanceScanner::create();
  std::shared_ptr<RestoringClient> client = std::make_shared<RestoringClient>();
  std::shared_ptr<RecordingStrategy> strategy = std::make_shared<RecordingStrategy>();
  std::shared_ptr<test_support::FakeMutationCoordinator> coordinator =
      std::make_shared<test_support::FakeMutationCoordinator>();
  test_support::LogCapture logs{"vesk_memory.dedupe.semantic.job"};
};

struct RestoreCase {
  const char* name;
  std::deque<Read> reads;
  std::map<std::string, std::string> deletes;
  std::map<std::string, clients::MemoryRestore> restores;
  Calls calls;
  std::vector<std::string> deleted;         // the decision's, and reported to the coordinator
  std::vector<std::string> failed;
  std::optional<std::string> reason;
  std::vector<std::string> restored_lines;  // of the put-back, "<level>: <line>"
};

void PrintTo(const RestoreCase& c, std::ostream* out) { *out << c.name; }

class DedupeJobRestoreTable : public DedupeJobRestoring, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(DedupeJobRestoreTable, DeletesWhileTheKeptRowStaysAndPutsBackWhatWentWhileItChanged) {
  const RestoreCase& c = GetParam();
  client->reads = c.reads;
  client->deletes = c.deletes;
  client->restores = c.restores;

  const SemanticMemoryDedupeRunResult result = run(client);

  EXPECT_EQ(client->calls, c.calls);
  ASSERT_EQ(result.decisions.size(), 1u);
  const Decision& decision = result.decisions.front();
  EXPECT_EQ(decision.event(), c.failed.empty() ? "dedupe_group_merged" : "dedupe_group_partial");
  EXPECT_EQ(decision.deleted_memory_ids(), c.deleted);
  EXPECT_EQ(decision.failed_delete_memory_ids(), c.failed);
  EXPECT_EQ(decision.reason(), c.reason);
  ASSERT_EQ(coordinator->received.size(), 1u);
  EXPECT_EQ(ids(coordinator->received.front().deleted_memories), c.deleted);
  // A row put back is reported rewritten: a search in between may have detached its graph facts.
  std::set<std::string> put_back;
  for (const std::string& call : c.calls) {
    if (!call.starts_with("restore ")) continue;
    const std::string id = call.substr(8);
    const auto outcome = c.restores.find(id);
    if (outcome == c.restores.end() || outcome->second != clients::MemoryRestore::not_restored) put_back.insert(id);
  }
  const std::vector<std::string> updated = ids(coordinator->received.front().updated_memories);
  EXPECT_EQ(std::set<std::string>(updated.begin(), updated.end()), put_back);
  std::vector<std::string> lines;
  for (const auto& [level, name] : {std::pair{LogLevel::warning, "warning"}, std::pair{LogLevel::error, "error"}}) {
    for (const std::string& line : logs.texts(level)) {
      if (!line.starts_with("semantic_memory_dedupe_duplicates_restored ")) continue;
      lines.push_back(std::string(name) + ": " + line);
    }
  }
  EXPECT_EQ(lines, c.restored_lines);
  // What goes back is what the delete kept, whole.
  for (const clients::StoredMemoryRecord& record : client->restored) {
    EXPECT_EQ(record.payload, (Json{{"data", "tea"}}));
    EXPECT_EQ(record.vector, std::vector<float>{1.0F});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DedupeJobRestoreTable,
    ::testing::Values(
        RestoreCase{.name = "TheKeptRowStaysAsReadAndEveryDuplicateGoes",
                    .calls = {"find m1", "read m1", "delete m3", "read m1", "delete m2", "read m1", "synchronize"},
                    .deleted = {"m3", "m2"}},
        RestoreCase{.name = "TheKeptRowChangedBeforeAnyDeleteNothingGoes",
                    .reads = {Read::changed},
                    .calls = {"find m1", "read m1", "synchronize"},
                    .failed = {"m3", "m2"},
                    .reason = "canonical_changed"},
        RestoreCase{.name = "TheKeptRowChangedDuringADeleteThatDuplicateComesBackAndTheRestStay",
                    .reads = {Read::same, Read::changed},
                    .calls = {"find m1", "read m1", "delete m3", "read m1", "restore m3", "synchronize"},
                    .failed = {"m3", "m2"},
                    .reason = "canonical_changed",
                    .restored_lines = {"warning: semantic_memory_dedupe_duplicates_restored canonical_memory_id=m1 "
                                       "memory_ids=['m3'] restored_memory_ids=['m3'] reason=canonical_changed"}},
        RestoreCase{.name = "TheSecondDeleteIsPutBackTheFirstStaysDeleted",
                    .reads = {Read::same, Read::same, Read::changed},
                    .calls = {"find m1", "read m1", "delete m3", "read m1", "delete m2", "read m1", "restore m2",
                              "synchronize"},
                    .deleted = {"m3"},
                    .failed = {"m2"},
                    .reason = "canonical_changed",
                    .restored_lines = {"warning: semantic_memory_dedupe_duplicates_restored canonical_memory_id=m1 "
                                       "memory_ids=['m2'] restored_memory_ids=['m2'] reason=canonical_changed"}},
        RestoreCase{.name = "ADuplicateChangedIsKeptAndTheNextStillGoes",
                    .deletes = {{"m3", "changed"}},
                    .calls = {"find m1", "read m1", "delete m3", "read m1", "delete m2", "read m1", "synchronize"},
                    .deleted = {"m2"},
                    .failed = {"m3"},
                    .reason = "delete_incomplete"},
        RestoreCase{.name = "ADuplicateAnotherWriterDeletedCountsAsDeletedWithNothingToPutBack",
                    .reads = {Read::same, Read::changed},
                    .deletes = {{"m3", "gone"}},
                    .calls = {"find m1", "read m1", "delete m3", "read m1", "synchronize"},
                    .deleted = {"m3"},
                    .failed = {"m2"},
                    .reason = "canonical_changed"},
        // Its owner deleted the kept row: no change of it, and the owner's delete is final.
        RestoreCase{.name = "TheKeptRowGoneDuringADeleteThatDuplicateStaysDeletedAndTheRestStay",
                    .reads = {Read::same, Read::gone},
                    .calls = {"find m1", "read m1", "delete m3", "read m1", "synchronize"},
                    .deleted = {"m3"},
                    .failed = {"m2"},
                    .reason = "canonical_changed"},
        RestoreCase{.name = "TheKeptRowGoneBeforeAnyDeleteNothingGoes",
                    .reads = {Read::gone},
                    .calls = {"find m1", "read m1", "synchronize"},
                    .failed = {"m3", "m2"},
                    .reason = "canonical_changed"},
        RestoreCase{.name = "ADuplicateThatCannotBePutBackIsSaidDeletedAtErrorLevel",
                    .reads = {Read::same, Read::changed},
                    .restores = {{"m3", clients::MemoryRestore::not_restored}},
                    .calls = {"find m1", "read m1", "delete m3", "read m1", "restore m3", "synchronize"},
                    .deleted = {"m3"},
                    .failed = {"m2"},
                    .reason = "canonical_changed",
                    .restored_lines = {"error: semantic_memory_dedupe_duplicates_restored canonical_memory_id=m1 "
                                       "memory_ids=['m3'] restored_memory_ids=[] reason=canonical_changed"}}),
    [](const ::testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.name); });

TEST_F(DedupeJobRestoring, AKeptRowThatCannotBeReadAfterADeleteGetsItsDuplicateBackThenEndsTheRun) {
  client->reads = {Read::same, Read::fails};

  EXPECT_THROW(run(client), host::RuntimeError);

  EXPECT_EQ(client->calls, (Calls{"find m1", "read m1", "delete m3", "read m1", "restore m3", "synchronize"}));
  ASSERT_EQ(coordinator->received.size(), 1u);
  EXPECT_TRUE(coordinator->received.front().deleted_memories.empty());
  EXPECT_EQ(logs.texts(LogLevel::warning),
            std::vector<std::string>{"semantic_memory_dedupe_duplicates_restored canonical_memory_id=m1 "
                                     "memory_ids=['m3'] restored_memory_ids=['m3'] reason=canonical_changed"});
}

TEST_F(DedupeJobRestoring, ThroughAMemoryServiceAGroupIsLeftAsItIs) {
  auto service = std::make_shared<ServiceClient>();
  strategy->calls = &service->calls;
  coordinator->calls = &service->calls;
  // A merge, were it made.
  scanner->pages = {{dated("m1", "tea", 9), dated("m2", "green tea", 1)}};
  strategy->answers["m1"] = {dated("m2", "green tea", 1, {}, 0.9)};

  const SemanticMemoryDedupeRunResult result = run(service);

  // Neither merged nor deleted: a change of the kept row after a delete could not be undone.
  EXPECT_EQ(service->calls, (Calls{"find m1"}));
  ASSERT_EQ(result.decisions.size(), 1u);
  EXPECT_EQ(result.decisions.front().event(), "dedupe_group_skipped");
  EXPECT_EQ(result.decisions.front().reason(), "duplicates_not_restorable");
  EXPECT_EQ(result.skipped_groups, 1);
  EXPECT_EQ(logs.texts(LogLevel::warning),
            std::vector<std::string>{"semantic_memory_dedupe_group_skipped scope=USER user_id=u1 agent_id=a1 "
                                     "source=u1 target=a1 canonical_memory_id=m1 group_memory_ids=['m1', 'm2'] "
                                     "reason=duplicates_not_restorable"});
}

// With put-back records kept (the scanner a DuplicatePutBackStore): the kept row found gone
// after a delete, or at the start of the next run beside an earlier run's record, brings the
// duplicate back only when the owner's delete of it marked the record (made while the duplicate
// still stood).
class DedupeJobKeptRowGone : public DedupeJobRestoring {
 protected:
  using Record = memory_maintenance::DuplicatePutBack;

  SemanticMemoryDedupeRunResult run_keeping_records() {
    SemanticMemoryDedupeJob job({.memory_client = client,
                                 .scanner = keeping,
                                 .strategy = strategy,
                                 .retain_decisions = true,
                                 .mutation_coordinator = coordinator});
    return test_support::run_task(job.run({.lookback_days = 0}));
  }

  // A record an earlier run left: `duplicate` deleted in favour of `kept`.
  static Record left_behind(const std::string& duplicate, const Chunk& kept, bool marked) {
    return {.duplicate = {.id = duplicate, .payload = {{"data", "tea"}}, .vector = {1.0F}},
            .kept = kept,
            .kept_deleted_while_standing = marked};
  }

  std::shared_ptr<test_support::PutBackKeepingScanner> keeping = std::make_shared<test_support::PutBackKeepingScanner>();
};

TEST_F(DedupeJobKeptRowGone, InTheRunOnlyTheOwnersMarkBringsTheDuplicateBack) {
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "unmarked");
    client->calls.clear();
    client->restored.clear();
    keeping->put_backs.clear();
    keeping->pages = scanner->pages;
    // The owner deletes the kept row while the delete of m3 is under way; with the mark, the
    // owner's delete found m3 still standing.
    client->reads = {Read::same, Read::gone};
    client->during_delete = [&](const std::string& id) {
      ASSERT_TRUE(keeping->put_backs.contains(id)) << "recorded before its delete";
      keeping->put_backs.at(id).kept_deleted_while_standing = marked;
    };

    const SemanticMemoryDedupeRunResult result = run_keeping_records();

    ASSERT_EQ(result.decisions.size(), 1u);
    const Decision& decision = result.decisions.front();
    EXPECT_EQ(decision.reason(), "canonical_changed");
    EXPECT_EQ(decision.failed_delete_memory_ids(), marked ? (std::vector<std::string>{"m3", "m2"})
                                                          : std::vector<std::string>{"m2"});
    EXPECT_EQ(decision.deleted_memory_ids(), marked ? std::vector<std::string>{} : std::vector<std::string>{"m3"});
    EXPECT_EQ(client->restored.size(), marked ? 1u : 0u);
    // Put back and settled; or left for the next run (the owner's delete may still be marking it).
    EXPECT_EQ(keeping->put_backs.contains("m3"), !marked);
  }
}

// Where the duplicates' records cannot be kept (the side file gone, read-only, another
// store's), the run stops before the kept memory takes their texts: nothing is rewritten or
// deleted, and the cause reaches the caller.
TEST_F(DedupeJobKeptRowGone, ARunWhoseRecordsCannotBeKeptChangesNoMemory) {
  keeping->pages = scanner->pages;
  client->stored["m3"].content = "tea with milk";  // the merge would rewrite m1
  keeping->pages.front()[1].content = "tea with milk";
  strategy->answers["m1"].front().content = "tea with milk";
  keeping->unusable = std::make_exception_ptr(host::RuntimeError("the records' file was removed while in use"));

  EXPECT_THROW(run_keeping_records(), host::RuntimeError);

  for (const std::string& call : client->calls) {
    EXPECT_FALSE(call == "update" || call.starts_with("delete")) << call;
  }
  EXPECT_TRUE(keeping->put_backs.empty());
}

TEST_F(DedupeJobKeptRowGone, AnEarlierRunsRecordComesBackOnlyWithTheOwnersMark) {
  const Chunk kept = dated("k1", "tea", 9);
  struct Case {
    const char* name;
    bool kept_stored;
    bool kept_changed;
    bool marked;
    bool back;
  };
  const Case cases[] = {
      {"KeptRowAsRead", true, false, false, false},
      {"KeptRowChanged", true, true, false, true},
      {"KeptRowGone", false, false, false, false},
      {"KeptRowGoneAfterTheOwnerDeletedItBesideTheDuplicate", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->stored.clear();
    client->restored.clear();
    client->reads.clear();
    if (c.kept_stored) client->stored["k1"] = kept;
    // The duplicate's read (gone), then the kept row's.
    client->reads = {Read::same, c.kept_changed ? Read::changed : Read::same};
    keeping->put_backs = {{"d1", left_behind("d1", kept, c.marked)}};
    keeping->pages = {};

    (void)run_keeping_records();

    EXPECT_EQ(client->restored.size(), c.back ? 1u : 0u);
    EXPECT_TRUE(keeping->put_backs.empty()) << "settled either way";
  }
}

// A put-back lands only while its record stands unheld: the owner's delete voiding the record
// while the duplicate is written back has the duplicate deleted again (as written) before the
// run goes on, and nothing reported back; the owner's scope delete holding the record before
// it is read leaves the duplicate unwritten, and holding it while it is written back has the
// duplicate deleted again; either way a held record stays for a later run, said in a warning.
TEST_F(DedupeJobKeptRowGone, APutBackWhoseRecordTheOwnerVoidsOrHoldsIsNotLeftStanding) {
  const Chunk kept = dated("k1", "tea", 9);
  enum class Owner { away, voids_while_written, holds_before, holds_while_written };
  struct Case {
    const char* name;
    Owner owner;
    std::vector<std::string> calls;  // of the duplicate d1
    bool reported;                   // rewritten for the coordinator as back
    bool record_left;                // for a later run
  };
  const Case cases[] = {
      {"RecordStands", Owner::away, {"restore d1"}, true, false},
      {"VoidedWhileWrittenBack", Owner::voids_while_written, {"restore d1", "delete d1"}, false, false},
      {"HeldBeforeItIsRead", Owner::holds_before, {}, false, true},
      {"HeldWhileWrittenBack", Owner::holds_while_written, {"restore d1", "delete d1"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->calls.clear();
    client->restored.clear();
    client->stored = {{"k1", kept}};
    client->deletes = {{"d1", "gone"}};  // taken by the owner's delete already
    // The duplicate's read (gone), then the kept row's (changed: the duplicate comes back).
    client->reads = {Read::same, Read::changed};
    keeping->put_backs = {{"d1", left_behind("d1", kept, false)}};
    keeping->held.clear();
    if (c.owner == Owner::holds_before) keeping->held.insert("d1");
    keeping->pages = {};
    client->during_restore = [&](const std::string& id) {
      if (c.owner == Owner::voids_while_written) keeping->put_backs.erase(id);
      if (c.owner == Owner::holds_while_written) {
        // A hold is a write of the record: a new version.
        keeping->held.insert(id);
        ++keeping->versions[id];
      }
    };
    coordinator->received.clear();
    logs.clear();

    (void)run_keeping_records();

    std::vector<std::string> of_d1;
    for (const std::string& call : client->calls)
      if (call == "restore d1" || call == "delete d1") of_d1.push_back(call);
    EXPECT_EQ(of_d1, c.calls);
    EXPECT_EQ(keeping->put_backs.contains("d1"), c.record_left);
    EXPECT_EQ(coordinator->received.size(), c.reported ? 1u : 0u);
    const std::vector<std::string> warnings = logs.texts(LogLevel::warning);
    const bool said_unsettled = std::any_of(warnings.begin(), warnings.end(), [](const std::string& line) {
      return line.rfind("semantic_memory_dedupe_put_back_unsettled memory_ids=['d1'] ", 0) == 0;
    });
    EXPECT_EQ(said_unsettled, c.record_left);
    // Nothing said to be back, nor to have failed to come back.
    EXPECT_TRUE(logs.texts(LogLevel::error).empty());
  }
}

// Records the next run cannot settle yet (held by an owner's scope delete) are passed over, page
// after page: however many stand at the head of the order, the records behind them are settled.
TEST_F(DedupeJobKeptRowGone, HeldRecordsNeverStopTheOnesBehindThem) {
  // The kept row was rewritten since: each duplicate's text lives on nowhere else, so it comes back.
  client->stored["k1"] = dated("k1", "green tea", 10);
  const Chunk kept = dated("k1", "tea", 9);
  std::set<std::string> free;
  for (int i = 0; i < 1500; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "d%04d", i);
    keeping->put_backs.emplace(id, left_behind(id, kept, false));
    // The first 1,200 in the order the records are read are held.
    if (i < 1200) keeping->held.insert(id); else free.insert(id);
  }
  keeping->pages = {};

  (void)run_keeping_records();

  std::set<std::string> back;
  for (const auto& record : client->restored) back.insert(record.id);
  EXPECT_EQ(back, free);
  EXPECT_EQ(keeping->put_backs.size(), 1200u) << "the held records wait for a later run";
  for (const std::string& id : keeping->held) EXPECT_TRUE(keeping->put_backs.contains(id)) << id;
  // Said once for the pass, not once a record: a held scope can stand for run after run.
  std::vector<std::string> unsettled;
  for (const std::string& line : logs.texts(LogLevel::warning))
    if (line.rfind("semantic_memory_dedupe_put_back_unsettled ", 0) == 0) unsettled.push_back(line);
  ASSERT_EQ(unsettled.size(), 1u);
  EXPECT_NE(unsettled[0].find("'d0000'"), std::string::npos) << unsettled[0];
  EXPECT_NE(unsettled[0].find("(+1190 more)"), std::string::npos) << unsettled[0];
  EXPECT_NE(unsettled[0].find("cause=the owner's delete of its scope holds its record"), std::string::npos)
      << unsettled[0];
}

// The records' index gone while the run's delete of a duplicate is under way, and the owner
// rewrites the kept memory meanwhile: the duplicate's text lives on nowhere else, so it is
// written back on the run's own word, and the run stops before its next delete.
TEST_F(DedupeJobKeptRowGone, RecordsGoneMidRunPutTheDuplicateBackAndStopTheRun) {
  keeping->pages = scanner->pages;
  client->reads = {Read::same, Read::changed};
  client->during_delete = [&](const std::string&) { keeping->records_gone = true; };

  EXPECT_THROW((void)run_keeping_records(), memory_maintenance::PutBackRecordsGoneError);

  ASSERT_EQ(client->restored.size(), 1u);
  EXPECT_EQ(client->restored.front().id, "m3");
  EXPECT_EQ(std::count_if(client->calls.begin(), client->calls.end(),
                          [](const std::string& call) { return call.rfind("delete ", 0) == 0; }),
            1)
      << "no delete after the records were found gone";
}

}  // namespace
}  // namespace vesk_memory::dedupe::job_test
