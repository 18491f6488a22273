// What the knowledge orchestrator captures of a memory row before deleting it, and the graph
// delete target made from that capture afterwards.
//
//   auto snapshots = _build_delete_target_snapshots({.chunks = listed, .user_id = "u"});
//   KnowledgeDeleteTarget target = _build_knowledge_delete_target(snapshots.front());
//
// Pure functions over values; nothing raises. Every snapshot owns its own copy of the
// metadata it was built from.
// Do not include directly outside knowledge/orchestration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/knowledge/models/schema.hpp"

namespace vesk_memory::knowledge {

// One memory row as it was just before its delete.
struct MemoryDeleteTargetSnapshot {
  std::string memory_id;
  std::optional<std::string> user_id;   // the canonical user, when known
  std::optional<std::string> agent_id;  // the canonical agent, when known
  host::Json metadata = host::Json::object();

  bool operator==(const MemoryDeleteTargetSnapshot&) const = default;
};

struct DeleteTargetSnapshotsArgs {
  std::vector<vesk_core::Chunk> chunks;
  std::optional<std::vector<std::string>> memory_ids;  // when non-empty, only these rows
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
};

// One snapshot per distinct non-empty row id (the first row wins), in row order, with the
// row's canonical identity (_resolve_knowledge_identity with the given ids) and a copy of its
// metadata.
std::vector<MemoryDeleteTargetSnapshot> _build_delete_target_snapshots(DeleteTargetSnapshotsArgs args);

// One snapshot per distinct non-empty id, in order, without identity, each with its own copy
// of `metadata` (empty when absent).
std::vector<MemoryDeleteTargetSnapshot> _build_direct_delete_target_snapshots(
    const std::vector<std::string>& memory_ids, const std::optional<host::Json>& metadata);

// The contribution to detach for the snapshot's row: source id "kg-memory-row:<id>", the
// snapshot's identity and its metadata scoped to the graph namespace "memory".
KnowledgeDeleteTarget _build_knowledge_delete_target(const MemoryDeleteTargetSnapshot& snapshot);

}  // namespace vesk_memory::knowledge
