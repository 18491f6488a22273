// MemoryKnowledgeOrchestrator as the maintenance mutation coordinator: rows that maintenance
// changed in the vector store get their contributions rebuilt or detached, four at a time,
// each attempted up to three times; rows that still fail are reported for a durable retry.
#include <map>
#include <set>

#include "host/async.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/knowledge/orchestration/delete_snapshots.hpp"
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"

namespace vesk_memory::knowledge {

namespace {

constexpr std::string_view ACTION_REPLACE = memory_maintenance::MAINTENANCE_MUTATION_ACTION_REPLACE;
constexpr std::string_view ACTION_DELETE = memory_maintenance::MAINTENANCE_MUTATION_ACTION_DELETE;

// Rows with a non-empty id, each id once (its first row), in input order.
std::vector<vesk_core::Chunk> _unique_maintenance_memories(const std::vector<vesk_core::Chunk>& memories) {
  std::set<std::string, std::less<>> seen;
  std::vector<vesk_core::Chunk> unique;
  for (const vesk_core::Chunk& memory : memories) {
    if (!memory.id.empty() && seen.insert(memory.id).second) unique.push_back(memory);
  }
  return unique;
}

}  // namespace

host::Task<memory_maintenance::MemoryMaintenanceMutationResult>
MemoryKnowledgeOrchestrator::synchronize_maintenance_mutations(
    memory_maintenance::SynchronizeMaintenanceMutationsArgs args) {
  auto [synchronized_updated, failed_updated] =
      co_await _synchronize_updated_maintenance_memories(std::move(args.updated_memories));
  auto [synchronized_deleted, failed_deleted] =
      co_await _synchronize_deleted_maintenance_memories(std::move(args.deleted_memories));
  co_return memory_maintenance::MemoryMaintenanceMutationResult{
      .synchronized_updated_memories = std::move(synchronized_updated),
      .failed_updated_memories = std::move(failed_updated),
      .synchronized_deleted_memories = std::move(synchronized_deleted),
      .failed_deleted_memories = std::move(failed_deleted)};
}

host::Task<std::pair<std::vector<vesk_core::Chunk>, std::vector<vesk_core::Chunk>>>
MemoryKnowledgeOrchestrator::_synchronize_updated_maintenance_memories(Rows memories) {
  // No caller identity or metadata: the graph is rebuilt from the row as maintenance left it.
  RowOperation replace = [this](vesk_core::Chunk memory) {
    return _replace_knowledge_for_memory_row(std::move(memory), std::nullopt, std::nullopt, std::nullopt);
  };
  co_return co_await _run_maintenance_knowledge_operations(std::string(ACTION_REPLACE),
                                                           _unique_maintenance_memories(memories),
                                                           std::move(replace));
}

host::Task<std::pair<std::vector<vesk_core::Chunk>, std::vector<vesk_core::Chunk>>>
MemoryKnowledgeOrchestrator::_synchronize_deleted_maintenance_memories(Rows memories) {
  std::vector<MemoryDeleteTargetSnapshot> snapshots = _build_delete_target_snapshots({.chunks = memories});
  // The target (identity, metadata) comes from an id's first row; the row reported is its last.
  std::map<std::string, vesk_core::Chunk, std::less<>> rows_by_id;
  for (vesk_core::Chunk& memory : memories) {
    if (!memory.id.empty()) rows_by_id.insert_or_assign(memory.id, std::move(memory));
  }
  auto targets = std::make_shared<std::map<std::string, KnowledgeDeleteTarget, std::less<>>>();
  Rows unique;
  unique.reserve(snapshots.size());
  for (const MemoryDeleteTargetSnapshot& snapshot : snapshots) {
    unique.push_back(rows_by_id.at(snapshot.memory_id));
    targets->emplace(snapshot.memory_id, _build_knowledge_delete_target(snapshot));
  }
  RowOperation detach = [this, targets](vesk_core::Chunk memory) {
    return _delete_knowledge_target(targets->at(memory.id));
  };
  co_return co_await _run_maintenance_knowledge_operations(std::string(ACTION_DELETE), std::move(unique),
                                                           std::move(detach));
}

host::Task<std::pair<std::vector<vesk_core::Chunk>, std::vector<vesk_core::Chunk>>>
MemoryKnowledgeOrchestrator::_run_maintenance_knowledge_operations(std::string action, Rows memories,
                                                                  RowOperation operation) {
  Rows synchronized;
  Rows failed;
  for (std::size_t start = 0; start < memories.size(); start += MAINTENANCE_KNOWLEDGE_SYNC_CONCURRENCY) {
    const std::size_t end = std::min(memories.size(), start + MAINTENANCE_KNOWLEDGE_SYNC_CONCURRENCY);
    std::vector<host::Task<bool>> batch;
    for (std::size_t i = start; i < end; ++i) {
      batch.push_back(_retry_maintenance_knowledge_operation(action, memories[i], operation));
    }
    // The next batch starts only once this one has ended, so at most four rows are in flight.
    std::vector<bool> outcomes = co_await host::gather(std::move(batch));
    for (std::size_t i = start; i < end; ++i) {
      (outcomes[i - start] ? synchronized : failed).push_back(std::move(memories[i]));
    }
  }
  co_return std::pair{std::move(synchronized), std::move(failed)};
}

host::Task<bool> MemoryKnowledgeOrchestrator::_retry_maintenance_knowledge_operation(std::string action,
                                                                                   vesk_core::Chunk memory,
                                                                                   RowOperation operation) {
  for (int attempt = 1; attempt <= MAINTENANCE_KNOWLEDGE_SYNC_MAX_ATTEMPTS; ++attempt) {
    if (co_await operation(memory)) co_return true;
    if (attempt < MAINTENANCE_KNOWLEDGE_SYNC_MAX_ATTEMPTS) {
      co_await _maintenance_retry_sleep(MAINTENANCE_KNOWLEDGE_SYNC_RETRY_DELAY);
    }
  }
  _logger->warning("memory_maintenance_knowledge_sync_failed action=%s memory_id=%s attempts=%s", action, memory.id,
                   MAINTENANCE_KNOWLEDGE_SYNC_MAX_ATTEMPTS);
  co_return false;
}

}  // namespace vesk_memory::knowledge
