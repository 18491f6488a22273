// One scheduled maintenance run of the vector memory store: the retention pass, then semantic
// deduplication, over one store scanner, each phase isolated from the other.
//
//   MemoryMaintenanceJob job({.memory_client = client, .scanner = scanner,
//                             .mutation_coordinator = coordinator});
//   MemoryMaintenanceRunResult result = co_await job.run(
//       {.retention_enabled = true, .dedupe_enabled = true, .renew_lease = renew});
//
// A phase runs only when switched on (both are off by default). A phase that fails with an
// ordinary error is logged ("memory_maintenance_phase_failed phase=%s error_type=%s
// fallback=empty_result"), reported by its empty result and the error's class name, and the
// next phase still runs; refused phase parameters fail their phase this way.
// NOTE: MemoryMaintenanceLeaseLostError and cancellation are never absorbed: they end the run
// without a result, and a phase not yet started does not start.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/clock.hpp"
#include "host/task.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/dedupe/semantic/helpers.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"
#include "vesk_memory/maintenance_contracts/mutation.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"
#include "vesk_memory/memory_maintenance/retention.hpp"
#include "vesk_memory/memory_maintenance/run_result.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"

namespace vesk_memory::memory_maintenance {

// The phase parameters have the phase jobs' own defaults; each phase checks its own.
struct MemoryMaintenanceRunArgs {
  double similarity_threshold = dedupe::DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD;
  long long max_candidates_per_anchor = dedupe::DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR;
  long long max_target_memories = dedupe::DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES;
  long long lookback_days = dedupe::DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS;
  int retention_days = DEFAULT_MEMORY_RETENTION_DAYS;
  bool retention_enabled = false;
  bool dedupe_enabled = false;
  // Handed to both phases unchanged; empty: no lease checks.
  LeaseRenewer renew_lease;
};

class MemoryMaintenanceJob {
 public:
  struct Options {
    std::shared_ptr<clients::BaseMemoryClient> memory_client;         // required; dedupe only
    std::shared_ptr<BaseMemoryMaintenanceStoreScanner> scanner;       // required; both phases
    std::shared_ptr<MemoryMaintenanceMutationCoordinator> mutation_coordinator;  // optional
    // Null: the system clock. Both phases read it; must outlive the job.
    const host::Clock* clock = nullptr;
  };

  // Builds the two phase jobs: the embedding dedupe strategy, no retained decisions. No I/O.
  explicit MemoryMaintenanceJob(Options options);

  // Runs the switched-on phases, retention first. The record never carries a history outcome:
  // the caller adds its own.
  host::Task<MemoryMaintenanceRunResult> run(MemoryMaintenanceRunArgs args = {});

 private:
  // The phase's result and no error, or `default_result` and the class name of the ordinary
  // error that ended it.
  template <class Result>
  static host::Task<std::pair<Result, std::optional<std::string>>> _run_phase(
      std::string phase, Result default_result, std::function<host::Task<Result>()> run_phase);

  // Set at construction.
  std::shared_ptr<BaseMemoryMaintenanceStoreScanner> _scanner;
  MemoryRetentionJob _retention_job;
  dedupe::SemanticMemoryDedupeJob _dedupe_job;
};

}  // namespace vesk_memory::memory_maintenance
