/*
 * Turns rows that are about to be deleted, or bare ids when no rows are at hand, into
 * self-contained snapshots, and later turns a snapshot into the graph delete target. Rows must be
 * captured while they can still be read, because identity and metadata come from them. The
 * target's source id is derived from the memory id alone.
 */
#include "vesk_memory/knowledge/orchestration/delete_snapshots.hpp"

#include <set>
#include <utility>

#include "vesk_memory/knowledge/orchestration/row_knowledge.hpp"

namespace vesk_memory::knowledge {

std::vector<MemoryDeleteTargetSnapshot> _build_delete_target_snapshots(DeleteTargetSnapshotsArgs args) {
  std::set<std::string, std::less<>> allowed;
  if (args.memory_ids) allowed.insert(args.memory_ids->begin(), args.memory_ids->end());
  std::set<std::string, std::less<>> seen;
  std::vector<MemoryDeleteTargetSnapshot> snapshots;
  for (const vesk_core::Chunk& row : args.chunks) {
    if (row.id.empty()) continue;
    // Only an absent list means every listed row; a given one, only the rows it names.
    if (args.memory_ids && !allowed.contains(row.id)) continue;
    // Tested after the filter, so rows m1, m2, m1 with only m1 listed give one snapshot, built
    // from the first m1.
    if (!seen.insert(row.id).second) continue;
    KnowledgeIdentity identity = _resolve_knowledge_identity(row, args.user_id, args.agent_id);
    // The identity is a local and gives up its ids, while the row is const and is copied; metadata
    // that is no object becomes an empty one.
    snapshots.push_back({.memory_id = row.id,
                         .user_id = std::move(identity.user_id),
                         .agent_id = std::move(identity.agent_id),
                         .metadata = row.metadata.is_object() ? row.metadata : host::Json::object()});
  }
  return snapshots;
}

std::vector<MemoryDeleteTargetSnapshot> _build_direct_delete_target_snapshots(
    const std::vector<std::string>& memory_ids, const std::optional<host::Json>& metadata) {
  // Normalised once here, then copied into each snapshot below.
  const host::Json copied = metadata && metadata->is_object() ? *metadata : host::Json::object();
  std::set<std::string, std::less<>> seen;
  std::vector<MemoryDeleteTargetSnapshot> snapshots;
  for (const std::string& memory_id : memory_ids) {
    if (memory_id.empty() || !seen.insert(memory_id).second) continue;
    snapshots.push_back({.memory_id = memory_id, .metadata = copied});
  }
  return snapshots;
}

KnowledgeDeleteTarget _build_knowledge_delete_target(const MemoryDeleteTargetSnapshot& snapshot) {
  return {.memory_id = snapshot.memory_id,
          .source_id = _build_memory_row_source_id(snapshot.memory_id),
          .user_id = snapshot.user_id,
          .agent_id = snapshot.agent_id,
          .metadata = _build_knowledge_metadata_defaults(snapshot.metadata)};
}

}  // namespace vesk_memory::knowledge
