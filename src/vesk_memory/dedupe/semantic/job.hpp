// Semantic deduplication of the vector memory store: reads the stored rows (all, or those
// created or updated within a lookback window) partition by partition, finds each row's
// near-duplicates within its partition, keeps one canonical row per group, merges the others'
// distinct content into it and deletes them, recording one decision per group.
//
//   SemanticMemoryDedupeJob job({.memory_client = client, .scanner = scanner,
//                                .mutation_coordinator = coordinator});
//   SemanticMemoryDedupeRunResult result = co_await job.run({.lookback_days = 0});
//
// A partition is the rows of one scope, user, agent and source-to-target direction. The
// scanner delivers them one partition after another, so the job keeps one partition at a time
// (at most `max_target_memories` rows; a larger partition is skipped whole). Every change goes
// through the memory client, confined to the partition's owner, scope, source and target, and
// is reported to the mutation coordinator when there is one. A duplicate is deleted only while
// it and the kept row its text lives on in are still as read; through a client that reads rows
// by id, only where it can also put a deleted row back under its own id
// (clients::RestoresDeletedMemories): a memory service's client gets its groups skipped
// (reason "duplicates_not_restorable"), nothing changed.
//
// run() raises ValueError, before reading anything, with "similarity_threshold must be between
// 0.0 and 1.0", "max_candidates_per_anchor must be at least 1", "max_target_memories must be at
// least 0" or "lookback_days must be at least 0" (checked in that order);
// MemoryMaintenanceLeaseLostError when the renewal callback answers false. Every error of the
// scanner, the strategy, the client or the coordinator ends the run unchanged; changes made
// before it stay made.
// NOTE: with a lookback window only the window's rows are anchors, but their duplicates are
// searched in the whole partition, so an older row can be merged into a new one or deleted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/clock.hpp"
#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/dedupe/semantic/helpers.hpp"
#include "vesk_memory/dedupe/semantic/models.hpp"
#include "vesk_memory/dedupe/semantic/strategy.hpp"
#include "vesk_memory/maintenance_contracts/mutation.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"

namespace vesk_memory::dedupe {

struct SemanticMemoryDedupeRunArgs {
  // Lowest similarity of a duplicate candidate, 0.0 to 1.0.
  double similarity_threshold = DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD;
  // Most candidates one anchor search asks for; at least 1.
  long long max_candidates_per_anchor = DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR;
  // A partition with more rows is skipped; 0 switches the safeguard off.
  long long max_target_memories = DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES;
  // Only rows created or updated within this many days are anchors; 0: every row.
  long long lookback_days = DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS;
  // Empty: no lease checks.
  memory_maintenance::LeaseRenewer renew_lease;
};

class SemanticMemoryDedupeJob {
 public:
  struct Options {
    std::shared_ptr<clients::BaseMemoryClient> memory_client;                    // required
    std::shared_ptr<memory_maintenance::BaseMemoryMaintenanceStoreScanner> scanner;  // required
    // Null: a new EmbeddingSemanticMemoryDedupeStrategy of this job's own.
    std::shared_ptr<BaseSemanticMemoryDedupeStrategy> strategy;
    // Whether the run result keeps every decision (the counters move either way).
    bool retain_decisions = false;
    std::shared_ptr<memory_maintenance::MemoryMaintenanceMutationCoordinator> mutation_coordinator;
    // Null: the system clock. Reads the lookback bound; must outlive the job.
    const host::Clock* clock = nullptr;
  };

  explicit SemanticMemoryDedupeJob(Options options);

  // One complete pass; the returned record is the one the pass filled. One run at a time: the
  // scanner keeps the paging position of one scan.
  host::Task<SemanticMemoryDedupeRunResult> run(SemanticMemoryDedupeRunArgs args = {});

 private:
  using PartitionState = detail::SemanticMemoryPartitionState;

  // The validated parameters and the result of one run, shared by its steps.
  struct RunContext {
    double threshold;
    long long max_candidates_per_anchor;
    long long max_target_memories;
    std::optional<host::UtcTime> lookback_since;
    SemanticMemoryDedupeRunResult* result;
    memory_maintenance::LeaseRenewer renew_lease;
  };

  // ---- Streaming (job.cpp) ---------------------------------------------------------------------

  // Reads page after page until an empty one, then completes the last partition.
  host::Task<void> _scan_and_process_partitions(RunContext* context);
  host::Task<std::vector<vesk_core::Chunk>> _scan_memories_page(
      int page, int page_size, std::optional<host::UtcTime> lookback_since);
  // Places one row in the active partition, completing that partition first when the row
  // starts another one. `current_partition` is the active partition, changed in place.
  host::Task<void> _process_scanned_memory_row(vesk_core::Chunk memory,
                                               std::optional<PartitionState>* current_partition,
                                               RunContext* context);
  static PartitionState _build_partition_state(SemanticMemoryDedupeTarget target);
  static void _buffer_partition_memory(PartitionState& partition, vesk_core::Chunk memory,
                                       long long max_target_memories);
  // Plans the buffered rows of a complete partition, then releases them and counts it.
  host::Task<void> _process_completed_partition(PartitionState* partition, RunContext* context);

  // ---- Anchor planning (job_planning.cpp) ------------------------------------------------------

  // One anchor: candidate search, grouping, decisions.
  host::Task<void> _plan_partition_memory(PartitionState* partition, vesk_core::Chunk memory,
                                          RunContext* context);
  static int _resolve_candidate_limit(const RunContext& context, int memory_count);
  // Splits the anchor's candidates by custom-metadata compatibility with the anchor. A
  // candidate of another partition is dropped with the warning
  // "semantic_memory_dedupe_candidate_outside_partition ... memory_id=<id>".
  static detail::DuplicateCandidateGroups _group_duplicate_candidates(
      const vesk_core::Chunk& memory, const std::string& memory_id, PartitionState& partition,
      const std::vector<vesk_core::Chunk>& candidates);
  static void _finalize_partition(const PartitionState& partition,
                                  SemanticMemoryDedupeRunResult& result);

  // ---- Group resolution (job_resolution.cpp) ---------------------------------------------------

  // Updates the canonical row and deletes the others as planned; the decision says what
  // happened.
  host::Task<SemanticMemoryDedupeDecision> _resolve_compatible_group(
      SemanticMemoryDedupeTarget target, std::vector<vesk_core::Chunk> group,
      std::optional<double> similarity_score);
  struct DuplicatesDeleted {
    std::vector<std::string> ids;  // deleted for good
    bool kept_changed = false;     // the kept row changed: the rest were kept or put back
  };
  // Whether duplicates may be deleted through this client without a text ever being lost or
  // coming back under a new id: it puts a deleted memory back under its own id
  // (clients::RestoresDeletedMemories), or it reads no memory by id (a client of the caller's
  // own, whose deletes are taken on its word). A memory service can tell a change of the kept
  // row only after the delete and cannot put the duplicate back: no group is changed through it.
  bool _deletes_duplicates_soundly() const;
  // Deletes the group's `delete_ids` only while each (conditional on its own row) and `kept`, the
  // row their texts live on in, are still as read, and reports what stays deleted.
  host::Task<DuplicatesDeleted> _delete_duplicates_of_kept_row(
      const SemanticMemoryDedupeTarget& target, const std::vector<vesk_core::Chunk>& group,
      const std::vector<std::string>& delete_ids, const vesk_core::Chunk& kept);
  // The same through a client that keeps each deleted record: one duplicate at a time, `kept`
  // read right before and right after each delete; a duplicate deleted while `kept` changed is
  // put back under its own id (the re-read and the put-back run to their end even when the run
  // is stopped meanwhile), with the warning "semantic_memory_dedupe_duplicates_restored
  // canonical_memory_id=<id> memory_ids=[<deleted>] restored_memory_ids=[<stored again>]
  // reason=canonical_changed" (at error level when one could not be stored again), and the
  // rest of the group is kept. A `kept` gone is no change: its owner deleted it, and the
  // duplicate comes back only when that delete was made by id while the duplicate still stood
  // (memory_maintenance::DuplicatePutBack::kept_deleted_while_standing); the rest is kept. A
  // duplicate another writer deleted first is gone as asked.
  host::Task<DuplicatesDeleted> _delete_restorably(clients::RestoresDeletedMemories& restorer,
                                                   const SemanticMemoryDedupeTarget& target,
                                                   const std::vector<vesk_core::Chunk>& group,
                                                   const std::vector<std::string>& delete_ids,
                                                   const vesk_core::Chunk& kept);
  // When the scanner keeps put-back records (memory_maintenance::DuplicatePutBackStore), each
  // duplicate is recorded before its delete (and before the kept row's read that the delete
  // follows) and the record dropped once settled; a record beside a kept row found gone is left
  // for the next run, since the owner's delete may still be marking it. At the start of a run,
  // every record an earlier run left (stopped or killed between a delete and its settling) is
  // settled: a duplicate that stands, whose kept row is still as read, or whose kept row is gone
  // without the owner's mark, has its record dropped; one gone beside a changed kept row, or
  // beside one the owner deleted while it stood, is put back under its own id, then its record
  // dropped. The owner's deletes of the duplicate, of a scope or by query remove the records
  // they cover (clients::put_backs_voided_by). Every put-back, here and in _delete_restorably,
  // lands only while its record stands: the record's version is read before the write and the
  // record dropped on the condition of that version after it; a record the owner's delete
  // reached in between has its duplicate deleted again. A record that cannot be settled yet (a
  // read unknown, a put-back refused) stays for the next run.
  host::Task<void> _settle_recorded_put_backs();
  static void _log_duplicates_restored(const std::string& kept_id, const std::vector<std::string>& put_back,
                                       const std::vector<std::string>& restored);
  // Reports store changes to the coordinator, when there is one; its answer is its own affair.
  host::Task<void> _synchronize_maintenance_mutations(
      memory_maintenance::SynchronizeMaintenanceMutationsArgs changes);
  // Moves the counters, keeps the decision when asked to, and logs a partial group.
  void _append_decision(SemanticMemoryDedupeRunResult& result,
                        SemanticMemoryDedupeDecision decision) const;

  // Set at construction.
  std::shared_ptr<clients::BaseMemoryClient> _client;
  std::shared_ptr<memory_maintenance::BaseMemoryMaintenanceStoreScanner> _scanner;
  std::shared_ptr<BaseSemanticMemoryDedupeStrategy> _strategy;
  bool _retain_decisions;
  std::shared_ptr<memory_maintenance::MemoryMaintenanceMutationCoordinator> _mutation_coordinator;
  const host::Clock* _clock;
};

}  // namespace vesk_memory::dedupe
