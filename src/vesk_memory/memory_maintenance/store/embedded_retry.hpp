// The durable retry store of the embedded "memory" store: knowledge-graph synchronisations a run
// could not apply, kept until a later run replays them.
//
//   EmbeddedMaintenanceRetryStore retries(store);
//   co_await retries.persist_maintenance_mutation_failures(result);
//   auto batch = co_await retries.load_maintenance_mutation_retries(100);
//   co_await retries.resolve_maintenance_mutation_retries(ids_synchronised);
//
// One record per memory row (the row's id; a later failure replaces it), loaded oldest first;
// a load moves its batch to the back, so a record that fails again never holds the ones behind
// it. A store file keeps its records in a file beside it, "<store file>-maintenance-retry"
// (table "vesk_memory_maintenance_retry", one row per collection and record), each write
// committed and flushed before it returns, so they survive a kill. Beside the store file, not in
// it: the store file is written by its own connection and checkpoint thread, which a second
// writer would contend with for the file's lock, and earlier versions read and write that file;
// a file of its own disturbs neither. Only the process that holds the store file runs its
// maintenance, so only one process writes the records. A store in memory keeps its records in
// memory, for as long as the store lives.
// NOTE: thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mem0/vector_stores/memory.hpp"
#include "vesk_memory/maintenance_contracts/mutation.hpp"

namespace vesk_memory::memory_maintenance {

class EmbeddedMaintenanceRetryStore final : public MemoryMaintenanceMutationRetryStore {
 public:
  // Raises host::ValueError without a store. Nothing is opened before the first call.
  explicit EmbeddedMaintenanceRetryStore(std::shared_ptr<mem0::MemoryVectorStore> store);
  ~EmbeddedMaintenanceRetryStore() override;

  host::Task<void> persist_maintenance_mutation_failures(MemoryMaintenanceMutationResult result) override;
  // Raises host::ValueError "limit must be at least 1" for a smaller limit.
  host::Task<std::vector<MemoryMaintenanceMutationRetry>> load_maintenance_mutation_retries(int limit) override;
  host::Task<void> resolve_maintenance_mutation_retries(std::vector<std::string> record_ids) override;

  // The file that keeps a store file's records.
  static std::string retry_file_of(const std::string& store_file);

  class Records;

 private:
  std::shared_ptr<Records> _records;
};

}  // namespace vesk_memory::memory_maintenance
