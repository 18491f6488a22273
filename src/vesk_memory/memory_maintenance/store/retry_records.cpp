/*
 * Turns the failed rows of one mutation result into retry records, scanning the list built so far
 * for each row's id so that first-seen order holds.
 */
#include "vesk_memory/memory_maintenance/store/retry_records.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace vesk_memory::memory_maintenance {

std::vector<MemoryMaintenanceMutationRetry> build_maintenance_mutation_retries(
    const MemoryMaintenanceMutationResult& result) {
  std::vector<MemoryMaintenanceMutationRetry> records;
  auto add = [&records](const vesk_core::Chunk& row, std::string_view action) {
    // Records are matched by id, so rows without one would overwrite each other.
    if (row.id.empty()) return;
    MemoryMaintenanceMutationRetry record{.record_id = row.id, .action = std::string(action), .memory = row};
    for (auto& existing : records) {
      if (existing.record_id == row.id) {
        existing = std::move(record);
        return;
      }
    }
    records.push_back(std::move(record));
  };
  // Deletes come second so they win: failed updates A, B and failed delete A give A delete, B
  // replace.
  for (const auto& row : result.failed_updated_memories) add(row, MAINTENANCE_MUTATION_ACTION_REPLACE);
  for (const auto& row : result.failed_deleted_memories) add(row, MAINTENANCE_MUTATION_ACTION_DELETE);
  return records;
}

}  // namespace vesk_memory::memory_maintenance
