/*
 * Drives one retention pass as a chain of coroutines: the run loop pulls pages from the scanner, a
 * filter judges each row by its metadata, and stale rows gather in a list that is handed from page
 * to page until a batch is full. Each batch goes through the scanner's conditional delete, and its
 * outcome feeds the counters and the coordinator. A context object living in the run's own frame
 * carries the fixed cutoff, the counters and the lease callback to the helpers. An error thrown
 * anywhere ends the pass, and the counters gathered so far are lost with it.
 */
#include "vesk_memory/memory_maintenance/retention.hpp"

#include <cassert>
#include <chrono>
#include <string>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/time.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/maintenance_contracts/errors.hpp"
#include "vesk_memory/memory_maintenance/retention_utils.hpp"
#include "vesk_memory/utils/memory_partition.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

constexpr int RETENTION_SCAN_PAGE_SIZE = 100;
// Counted in candidates, not rows read, so a batch can span pages: with 60 stale rows on one page
// and 70 on the next, the delete runs after the 40th of the second page and 30 are carried on.
constexpr std::size_t RETENTION_DELETE_BATCH_SIZE = 100;

vesk_core::Logger& retention_logger() {
  static const auto instance =
      vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.retention");
  return *instance;
}

// Confirm lease ownership before a potentially destructive operation.
host::Task<void> _renew_or_raise(LeaseRenewer renew_lease) {
  if (!renew_lease) co_return;
  if (!co_await renew_lease()) throw MemoryMaintenanceLeaseLostError();
}

}  // namespace

MemoryRetentionJob::MemoryRetentionJob(Options options)
    : _scanner(std::move(options.scanner)),
      _mutation_coordinator(std::move(options.mutation_coordinator)),
      _clock(options.clock != nullptr ? options.clock : &host::system_clock()) {
  assert(_scanner != nullptr);
}

host::Task<MemoryRetentionRunResult> MemoryRetentionJob::run(RetentionRunArgs args) {
  // A period of 0 would put the cutoff at the run's start and make every row with a past reference
  // time stale; a negative one would reach into the future.
  if (args.retention_days < 1) throw host::in_own_words(host::ValueError("retention_days must be at least 1"));

  // Looked up on every run: the scanner decides per run whether it can delete safely.
  auto* delete_candidates = dynamic_cast<RetentionCandidateDeleter*>(_scanner.get());
  if (delete_candidates == nullptr) {
    retention_logger().warning("memory_retention_skipped scanner=%s reason=conditional_delete_unsupported",
                     _scanner->class_name());
    // Returned as a normal result, not an error, so the maintenance job records no retention error
    // for it.
    co_return MemoryRetentionRunResult{};
  }

  const host::UtcTime run_started_at = args.run_started_at.value_or(_clock->now());
  // One cutoff for every row and every recheck: retrievals during the run do not move it.
  const host::UtcTime cutoff = retention_cutoff(run_started_at, args.retention_days);
  MemoryRetentionRunResult result;
  // Holds plain pointers to the scanner's delete interface and to the local result. They stay
  // valid because every helper is awaited before this coroutine goes on.
  _RetentionRunContext context{.delete_candidates = delete_candidates,
                               .cutoff = cutoff,
                               .result = &result,
                               .renew_lease = std::move(args.renew_lease)};
  std::vector<vesk_core::Chunk> pending_candidates;
  int page = 1;

  retention_logger().info("memory_retention_run_started retention_days=%s cutoff=%s", args.retention_days,
                host::isoformat_utc(cutoff));

  // Only an empty page ends the scan: a short page may still be followed by more rows.
  while (true) {
    co_await _renew_or_raise(context.renew_lease);
    ScanPageArgs request{.page = page, .page_size = RETENTION_SCAN_PAGE_SIZE,
                         .lookback_since = std::nullopt};
    std::vector<vesk_core::Chunk> page_items = co_await _scanner->scan_page(request);
    if (page_items.empty()) break;
    pending_candidates =
        co_await _process_page(std::move(page_items), std::move(pending_candidates), &context);
    ++page;
  }
  // The last batch is usually partial; without this flush up to 99 stale rows would be left in the
  // store.
  if (!pending_candidates.empty()) {
    co_await _flush_delete_candidates(std::move(pending_candidates), &context);
  }

  if (result.skipped_invalid_retrieved_at_memories > 0) {
    retention_logger().warning("memory_retention_skipped_invalid_retrieved_at count=%s",
                     result.skipped_invalid_retrieved_at_memories);
  }
  retention_logger().info(
      "memory_retention_run_finished cutoff=%s scanned_memories=%s resolved_memories=%s "
      "candidate_memories=%s deleted_memories=%s skipped_important_memories=%s "
      "skipped_invalid_timestamp_memories=%s skipped_invalid_retrieved_at_memories=%s "
      "skipped_missing_partition_metadata=%s skipped_recheck_memories=%s "
      "conflicted_delete_memories=%s failed_delete_memories=%s",
      host::isoformat_utc(cutoff), result.scanned_memories, result.resolved_memories,
      result.candidate_memories, result.deleted_memories, result.skipped_important_memories,
      result.skipped_invalid_timestamp_memories, result.skipped_invalid_retrieved_at_memories,
      result.skipped_missing_partition_metadata, result.skipped_recheck_memories,
      result.conflicted_delete_memories, result.failed_delete_memories);
  co_return result;
}

host::Task<std::vector<vesk_core::Chunk>> MemoryRetentionJob::_process_page(
    std::vector<vesk_core::Chunk> page_items, std::vector<vesk_core::Chunk> pending_candidates,
    _RetentionRunContext* context) {
  for (vesk_core::Chunk& memory : page_items) {
    if (_is_retention_candidate(memory, context->cutoff, *context->result)) {
      pending_candidates.push_back(std::move(memory));
    }
    // A full batch goes at once, before the rest of its page is evaluated.
    if (pending_candidates.size() >= RETENTION_DELETE_BATCH_SIZE) {
      // The exchange leaves an empty list behind, so the rest of the page starts a new batch and
      // fewer than 100 candidates are ever returned.
      co_await _flush_delete_candidates(std::exchange(pending_candidates, {}), context);
    }
  }
  co_return pending_candidates;
}

bool MemoryRetentionJob::_is_retention_candidate(const vesk_core::Chunk& memory,
                                                 host::UtcTime cutoff,
                                                 MemoryRetentionRunResult& result) {
  // The first failing check decides: every row moves at most one skip counter.
  ++result.scanned_memories;
  if (!utils::resolve_memory_partition(&memory.metadata)) {
    ++result.skipped_missing_partition_metadata;
    return false;
  }
  ++result.resolved_memories;
  if (utils::is_important_memory(&memory.metadata)) {
    ++result.skipped_important_memories;
    return false;
  }
  const RetentionTimestampResolution resolution = resolve_retention_timestamp(&memory.metadata);
  // Must come before the test for a missing reference time: an unreadable retrieval time also
  // leaves that empty, and the row would land in the wrong counter.
  if (resolution.has_invalid_retrieved_at) {
    ++result.skipped_invalid_retrieved_at_memories;
    return false;
  }
  if (!resolution.reference_timestamp) {
    ++result.skipped_invalid_timestamp_memories;
    return false;
  }
  // A row last used exactly at the cutoff is stale, the same boundary that retention_eligibility
  // applies.
  if (*resolution.reference_timestamp > cutoff) return false;
  ++result.candidate_memories;
  return true;
}

host::Task<void> MemoryRetentionJob::_flush_delete_candidates(
    std::vector<vesk_core::Chunk> candidates, _RetentionRunContext* context) {
  // Deleting earlier batches of the same page may have taken a while, so the check made before the
  // page request is not relied on here.
  co_await _renew_or_raise(context->renew_lease);
  // The candidates are passed without being moved, since their contents are needed again for the
  // report.
  const RetentionDeleteResult outcome =
      co_await context->delete_candidates->delete_retention_candidates(candidates, context->cutoff);
  MemoryRetentionRunResult& result = *context->result;
  result.deleted_memories += static_cast<std::int64_t>(outcome.deleted_ids.size());
  result.skipped_recheck_memories += static_cast<std::int64_t>(outcome.skipped_recheck_ids.size());
  result.conflicted_delete_memories += static_cast<std::int64_t>(outcome.conflict_ids.size());
  result.failed_delete_memories += static_cast<std::int64_t>(outcome.failed_ids.size());
  if (_mutation_coordinator == nullptr || outcome.deleted_ids.empty()) co_return;

  // Only rows really deleted are reported, as the scan read them, in batch order.
  SynchronizeMaintenanceMutationsArgs report;
  for (vesk_core::Chunk& memory : candidates) {
    // Membership decides, not position: for candidates a, b, c and deleted ids c and a, the report
    // holds a, then c.
    if (outcome.deleted_ids.contains(memory.id)) report.deleted_memories.push_back(std::move(memory));
  }
  co_await _mutation_coordinator->synchronize_maintenance_mutations(std::move(report));
}

}  // namespace vesk_memory::memory_maintenance
