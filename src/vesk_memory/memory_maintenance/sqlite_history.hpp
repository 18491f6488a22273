// SQLite history retention: the counters of one pass over the engine's history database.
//
//   SQLiteHistoryRetentionRunResult result;   // all counters 0, both flags false
//   result.deleted_history_rows += 1000;
#pragma once

#include <cstdint>

namespace vesk_memory::memory_maintenance {

// Aggregate counters for one SQLite history-retention pass. A pass marks
// `initialized_lifecycle` before its first transaction, adds to the counters after each
// committed batch and sets the page figures at its end; a declined database yields a result
// whose only set field is `skipped`.
struct SQLiteHistoryRetentionRunResult {
  std::int64_t backfilled_history_rows = 0;
  std::int64_t backfill_batches = 0;
  std::int64_t deleted_history_rows = 0;
  std::int64_t deleted_orphaned_lifecycle_rows = 0;
  std::int64_t deleted_batches = 0;
  std::int64_t page_count = 0;
  std::int64_t page_size = 0;
  bool initialized_lifecycle = false;
  bool skipped = false;

  bool operator==(const SQLiteHistoryRetentionRunResult&) const = default;
};

}  // namespace vesk_memory::memory_maintenance
