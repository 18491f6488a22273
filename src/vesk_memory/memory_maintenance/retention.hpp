// Retrieval-based retention for scheduled vector-memory maintenance: deletes the stored rows
// not retrieved within the retention period (rows never retrieved count from their later of
// creation and update), never an important row.
//
//   MemoryRetentionJob job({.scanner = scanner, .mutation_coordinator = coordinator});
//   RetentionRunArgs args{.retention_days = 30, .renew_lease = renew};
//   MemoryRetentionRunResult result = co_await job.run(args);
//
// The pass reads the whole store through the scanner, 100 rows a page, gathers stale rows into
// batches of 100 and hands each batch to the scanner's conditional delete, which re-reads every
// row and deletes only what is still stale. The rows really deleted are reported to the
// coordinator. Before every page request and every delete batch it confirms the lease.
//
// Raises ValueError "retention_days must be at least 1" before touching anything;
// MemoryMaintenanceLeaseLostError when the renewal callback answers false; OverflowError
// "date value out of range" when the cutoff would fall before year 1. Every error of the
// scanner, the callback or the coordinator reaches the caller unchanged, and deletes made
// before it stay made.
// NOTE: a scanner without the RetentionCandidateDeleter capability is not scanned at all: one
// warning and an all-zero result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/clock.hpp"
#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/maintenance_contracts/mutation.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"

namespace vesk_memory::memory_maintenance {

// Counters of one retention pass. After every completed run:
//   scanned = skipped_missing_partition_metadata + resolved
//   resolved = skipped_important + skipped_invalid_retrieved_at + skipped_invalid_timestamp
//              + candidate + (rows newer than the cutoff, which have no counter)
//   deleted + skipped_recheck + conflicted_delete + failed_delete add up the delete answers.
struct MemoryRetentionRunResult {
  std::int64_t scanned_memories = 0;
  std::int64_t resolved_memories = 0;
  std::int64_t candidate_memories = 0;
  std::int64_t deleted_memories = 0;
  std::int64_t skipped_important_memories = 0;
  std::int64_t skipped_invalid_timestamp_memories = 0;
  std::int64_t skipped_invalid_retrieved_at_memories = 0;
  std::int64_t skipped_missing_partition_metadata = 0;
  std::int64_t skipped_recheck_memories = 0;
  std::int64_t conflicted_delete_memories = 0;
  std::int64_t failed_delete_memories = 0;

  bool operator==(const MemoryRetentionRunResult&) const = default;
};

struct RetentionRunArgs {
  int retention_days = DEFAULT_MEMORY_RETENTION_DAYS;
  // Absent: the job's clock says when the run starts.
  std::optional<host::UtcTime> run_started_at;
  // Empty: no lease checks.
  LeaseRenewer renew_lease;
};

// Stream and delete stale vector-memory rows during maintenance.
class MemoryRetentionJob {
 public:
  struct Options {
    std::shared_ptr<BaseMemoryMaintenanceStoreScanner> scanner;  // required
    std::shared_ptr<MemoryMaintenanceMutationCoordinator> mutation_coordinator;  // optional
    const host::Clock* clock = nullptr;  // null: the system clock; must outlive the job
  };

  explicit MemoryRetentionJob(Options options);

  // One complete pass; a job can run any number of times, one run at a time.
  host::Task<MemoryRetentionRunResult> run(RetentionRunArgs args);

 private:
  struct _RetentionRunContext {
    RetentionCandidateDeleter* delete_candidates;
    host::UtcTime cutoff;
    MemoryRetentionRunResult* result;
    LeaseRenewer renew_lease;
  };

  // Evaluates one page, submitting every batch that fills up; returns the candidates left.
  host::Task<std::vector<vesk_core::Chunk>> _process_page(
      std::vector<vesk_core::Chunk> page_items, std::vector<vesk_core::Chunk> pending_candidates,
      _RetentionRunContext* context);

  // Moves the counters of one row; true when the row is stale.
  static bool _is_retention_candidate(const vesk_core::Chunk& memory, host::UtcTime cutoff,
                                      MemoryRetentionRunResult& result);

  // Deletes one batch, adds its outcome, and reports the rows really deleted.
  host::Task<void> _flush_delete_candidates(std::vector<vesk_core::Chunk> candidates,
                                            _RetentionRunContext* context);

  // Set at construction.
  std::shared_ptr<BaseMemoryMaintenanceStoreScanner> _scanner;
  std::shared_ptr<MemoryMaintenanceMutationCoordinator> _mutation_coordinator;
  const host::Clock* _clock;
};

}  // namespace vesk_memory::memory_maintenance
