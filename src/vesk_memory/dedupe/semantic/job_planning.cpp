// Anchor planning of the dedupe job: one candidate search per unclaimed row, the split of its
// candidates by custom metadata, and the accounting of each finished partition.

#include <algorithm>
#include <climits>
#include <utility>

#include "vesk_memory/dedupe/semantic/detail/job_log.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"

namespace vesk_memory::dedupe {

host::Task<void> SemanticMemoryDedupeJob::_plan_partition_memory(PartitionState* partition,
                                                                 vesk_core::Chunk memory,
                                                                 RunContext* context) {
  const std::string memory_id = memory.id;
  if (memory_id.empty() || partition->processed_memory_ids.contains(memory_id)) co_return;
  // Claimed before the search: whatever happens to it, the anchor is never a later candidate.
  partition->processed_memory_ids.insert(memory_id);

  FindDuplicateCandidatesArgs search{.client = *_client,
                                     .target = partition->target,
                                     .anchor = memory,
                                     .threshold = context->threshold,
                                     .top_k = _resolve_candidate_limit(*context, partition->memory_count)};
  const std::vector<vesk_core::Chunk> candidates =
      co_await _strategy->find_duplicate_candidates(std::move(search));
  detail::DuplicateCandidateGroups groups =
      _group_duplicate_candidates(memory, memory_id, *partition, candidates);

  const SemanticMemoryDedupeTarget& target = partition->target;
  if (!groups.incompatible_ids.empty()) {
    SemanticMemoryDedupeDecision skipped({
        .event = std::string(detail::EVENT_GROUP_SKIPPED),
        .scope = target.scope(),
        .user_id = target.user_id(),
        .agent_id = target.agent_id(),
        .source = target.source(),
        .target = target.target(),
        .group_memory_ids = groups.incompatible_ids,
        .canonical_candidate_id = memory_id,
        .conflicting_metadata_keys = {groups.incompatible_keys.begin(), groups.incompatible_keys.end()},
        .reason = std::string(SKIP_REASON_INCOMPATIBLE_METADATA),
        .similarity_score = _max_score(groups.incompatible_scores),
    });
    _append_decision(*context->result, std::move(skipped));
  }
  if (groups.compatible_group.size() < static_cast<std::size_t>(MIN_DUPLICATE_GROUP_SIZE)) co_return;

  const std::optional<double> similarity_score = _max_score(groups.compatible_scores);
  SemanticMemoryDedupeDecision decision = co_await _resolve_compatible_group(
      target, std::move(groups.compatible_group), similarity_score);
  _append_decision(*context->result, std::move(decision));
}

int SemanticMemoryDedupeJob::_resolve_candidate_limit(const RunContext& context, int memory_count) {
  const long long configured = std::min<long long>(context.max_candidates_per_anchor, INT_MAX);
  // The search covers the whole partition, not only the scanned window, so the window's row
  // count says nothing about how many twins there may be.
  if (context.lookback_since || memory_count <= 0) return static_cast<int>(configured);
  return static_cast<int>(std::min<long long>(configured, memory_count));
}

detail::DuplicateCandidateGroups SemanticMemoryDedupeJob::_group_duplicate_candidates(
    const vesk_core::Chunk& memory, const std::string& memory_id, PartitionState& partition,
    const std::vector<vesk_core::Chunk>& candidates) {
  detail::DuplicateCandidateGroups groups;
  groups.compatible_group.push_back(memory);
  for (const vesk_core::Chunk& candidate : candidates) {
    const std::string& candidate_id = candidate.id;
    if (candidate_id.empty() || candidate_id == memory_id ||
        partition.processed_memory_ids.contains(candidate_id)) {
      continue;
    }
    // Whatever the search answered, a row of another owner, scope or direction is never
    // merged into (nor deleted for) this partition; it stays free for its own.
    if (_build_target_from_chunk(candidate) != partition.target) {
      const SemanticMemoryDedupeTarget& target = partition.target;
      detail::dedupe_job_logger().warning(
          "semantic_memory_dedupe_candidate_outside_partition scope=%s user_id=%s agent_id=%s "
          "source=%s target=%s memory_id=%s",
          target.scope(), target.user_id(), target.agent_id(), target.source(), target.target(),
          candidate_id);
      continue;
    }
    // Compared with the anchor only; an incompatible candidate stays free for later anchors.
    std::vector<std::string> conflicts = _find_conflicting_custom_metadata_keys(memory, candidate);
    if (!conflicts.empty()) {
      groups.incompatible_ids.push_back(candidate_id);
      groups.incompatible_keys.insert(conflicts.begin(), conflicts.end());
      if (candidate.score) groups.incompatible_scores.push_back(*candidate.score);
      continue;
    }
    groups.compatible_group.push_back(candidate);
    partition.processed_memory_ids.insert(candidate_id);
    if (candidate.score) groups.compatible_scores.push_back(*candidate.score);
  }
  return groups;
}

void SemanticMemoryDedupeJob::_finalize_partition(const PartitionState& partition,
                                                  SemanticMemoryDedupeRunResult& result) {
  ++result.processed_targets;
  if (!partition.over_limit) return;
  ++result.skipped_large_targets;
  const SemanticMemoryDedupeTarget& target = partition.target;
  // A warning: the host set a bound that leaves this owner's memories without dedupe, and only
  // this line says so.
  detail::dedupe_job_logger().warning(
      "semantic_memory_dedupe_target_skipped scope=%s user_id=%s agent_id=%s source=%s target=%s "
      "reason=%s memory_count=%s max_target_memories=%s",
      target.scope(), target.user_id(), target.agent_id(), target.source(), target.target(),
      SKIP_REASON_TARGET_TOO_LARGE, partition.memory_count, partition.limit_passed);
}

}  // namespace vesk_memory::dedupe
