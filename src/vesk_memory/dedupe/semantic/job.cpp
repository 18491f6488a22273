#include "vesk_memory/dedupe/semantic/job.hpp"

#include <cassert>
#include <utility>

#include "host/time.hpp"
#include "vesk_memory/dedupe/semantic/detail/job_log.hpp"
#include "vesk_memory/maintenance_contracts/errors.hpp"

namespace vesk_memory::dedupe {

namespace detail {

vesk_core::Logger& dedupe_job_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.dedupe.semantic.job");
  return *instance;
}

}  // namespace detail

namespace {

// Confirms the lease before further work; an answer other than true means another process may
// be maintaining the store now.
host::Task<void> _renew_lease_or_raise(memory_maintenance::LeaseRenewer renew_lease) {
  if (!renew_lease) co_return;
  if (!co_await renew_lease()) throw memory_maintenance::MemoryMaintenanceLeaseLostError();
}

}  // namespace

SemanticMemoryDedupeJob::SemanticMemoryDedupeJob(Options options)
    : _client(std::move(options.memory_client)),
      _scanner(std::move(options.scanner)),
      _strategy(options.strategy ? std::move(options.strategy)
                                 : std::make_shared<EmbeddingSemanticMemoryDedupeStrategy>()),
      _retain_decisions(options.retain_decisions),
      _mutation_coordinator(std::move(options.mutation_coordinator)),
      _clock(options.clock != nullptr ? options.clock : &host::system_clock()) {
  assert(_client != nullptr);
  assert(_scanner != nullptr);
}

host::Task<SemanticMemoryDedupeRunResult> SemanticMemoryDedupeJob::run(SemanticMemoryDedupeRunArgs args) {
  const double threshold = _validate_similarity_threshold(args.similarity_threshold);
  const long long max_candidates_per_anchor =
      _validate_max_candidates_per_anchor(args.max_candidates_per_anchor);
  const long long max_target_memories = _validate_max_target_memories(args.max_target_memories);
  const long long lookback_days = _validate_lookback_days(args.lookback_days);
  // Read once: the whole pass scans one window.
  const std::optional<host::UtcTime> lookback_since = _build_lookback_since_utc(lookback_days, *_clock);

  SemanticMemoryDedupeRunResult result;
  std::optional<std::string> lookback_text;
  if (lookback_since) lookback_text = host::isoformat_utc(*lookback_since);
  detail::dedupe_job_logger().info(
      "semantic_memory_dedupe_run_started threshold=%s max_candidates_per_anchor=%s "
      "max_target_memories=%s lookback_days=%s lookback_since=%s",
      threshold, max_candidates_per_anchor, max_target_memories, lookback_days, lookback_text);

  // What an earlier run left unsettled first: its duplicates come back before new groups form.
  co_await _settle_recorded_put_backs();

  RunContext context{.threshold = threshold,
                     .max_candidates_per_anchor = max_candidates_per_anchor,
                     .max_target_memories = max_target_memories,
                     .lookback_since = lookback_since,
                     .result = &result,
                     .renew_lease = std::move(args.renew_lease)};
  co_await _scan_and_process_partitions(&context);

  detail::dedupe_job_logger().info(
      "semantic_memory_dedupe_run_finished processed_targets=%s processed_groups=%s "
      "merged_groups=%s partial_groups=%s skipped_groups=%s skipped_important_groups=%s "
      "skipped_large_targets=%s skipped_rows_missing_partition_metadata=%s updated_memories=%s "
      "deleted_memories=%s",
      result.processed_targets, result.processed_groups, result.merged_groups,
      result.partial_groups, result.skipped_groups, result.skipped_important_groups,
      result.skipped_large_targets, result.skipped_rows_missing_partition_metadata,
      result.updated_memories, result.deleted_memories);
  co_return result;
}

host::Task<void> SemanticMemoryDedupeJob::_scan_and_process_partitions(RunContext* context) {
  std::optional<PartitionState> active;
  // Only an empty page ends the scan: a short page may still be followed by more rows.
  for (int page = 1;; ++page) {
    co_await _renew_lease_or_raise(context->renew_lease);
    std::vector<vesk_core::Chunk> rows =
        co_await _scan_memories_page(page, SCAN_PAGE_SIZE, context->lookback_since);
    if (rows.empty()) break;
    for (vesk_core::Chunk& memory : rows) {
      co_await _renew_lease_or_raise(context->renew_lease);
      co_await _process_scanned_memory_row(std::move(memory), &active, context);
    }
  }
  if (active) co_await _process_completed_partition(&*active, context);
}

host::Task<std::vector<vesk_core::Chunk>> SemanticMemoryDedupeJob::_scan_memories_page(
    int page, int page_size, std::optional<host::UtcTime> lookback_since) {
  memory_maintenance::ScanPageArgs request{
      .page = page, .page_size = page_size, .lookback_since = lookback_since};
  co_return co_await _scanner->scan_page(request);
}

host::Task<void> SemanticMemoryDedupeJob::_process_scanned_memory_row(
    vesk_core::Chunk memory, std::optional<PartitionState>* current_partition, RunContext* context) {
  std::optional<SemanticMemoryDedupeTarget> target = _build_target_from_chunk(memory);
  if (!target) {
    // Such a row neither starts nor ends a partition.
    ++context->result->skipped_rows_missing_partition_metadata;
    co_return;
  }
  // Compared field by field, not by the ":"-joined key: user "x:y" with agent "z" and user "x"
  // with agent "y:z" share a key but are two owners, whose rows must never be grouped.
  if (*current_partition && !((*current_partition)->target == *target)) {
    co_await _process_completed_partition(&**current_partition, context);
    current_partition->reset();
  }
  if (!*current_partition) current_partition->emplace(_build_partition_state(std::move(*target)));

  PartitionState& partition = **current_partition;
  if (context->max_target_memories == 0) {
    // No safeguard: no size to wait for, so the row is planned at once and nothing is kept.
    co_await _plan_partition_memory(&partition, std::move(memory), context);
  } else {
    _buffer_partition_memory(partition, std::move(memory), context->max_target_memories);
  }
}

SemanticMemoryDedupeJob::PartitionState SemanticMemoryDedupeJob::_build_partition_state(
    SemanticMemoryDedupeTarget target) {
  return PartitionState{.target = std::move(target)};
}

void SemanticMemoryDedupeJob::_buffer_partition_memory(PartitionState& partition,
                                                       vesk_core::Chunk memory,
                                                       long long max_target_memories) {
  ++partition.memory_count;
  if (max_target_memories > 0 && partition.memory_count > max_target_memories) {
    // Too large to process: the rows are released and the rest of the partition only counted.
    partition.over_limit = true;
    partition.limit_passed = max_target_memories;
    partition.pending_memories.clear();
    return;
  }
  if (partition.over_limit) return;
  partition.pending_memories.push_back(std::move(memory));
}

host::Task<void> SemanticMemoryDedupeJob::_process_completed_partition(PartitionState* partition,
                                                                      RunContext* context) {
  // Without a window a lone row has no twin to find. With one, the window's slice may be a
  // single new row whose twin is older: the search covers the whole partition, so it is planned.
  const int fewest_rows = context->lookback_since ? 1 : MIN_DUPLICATE_GROUP_SIZE;
  if (!partition->over_limit && partition->memory_count >= fewest_rows) {
    std::vector<vesk_core::Chunk> pending = std::exchange(partition->pending_memories, {});
    for (vesk_core::Chunk& memory : pending) {
      co_await _renew_lease_or_raise(context->renew_lease);
      // Rows that an earlier anchor's group took are passed anyway: planning skips them.
      co_await _plan_partition_memory(partition, std::move(memory), context);
    }
  }
  partition->pending_memories.clear();
  _finalize_partition(*partition, *context->result);
}

}  // namespace vesk_memory::dedupe
