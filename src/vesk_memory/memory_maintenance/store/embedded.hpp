// The maintenance scanner of the embedded "memory" store, in memory or in a file: pages of its
// rows, partition counts, the conditional retention delete, rows by id, a lease per store and
// the dedupe job's put-back records.
//
//   auto scanner = std::make_shared<EmbeddedMemoryMaintenanceScanner>(
//       EmbeddedMemoryMaintenanceScanner::Options{.store = store});
//   MemoryRetentionJob job({.scanner = scanner});
//
// The scanner works on the store object the manager writes through (a store file is open once
// per process), so the owner's calls and a run see one set of rows. Pages deliver one partition
// (role, source, target) after another, as the dedupe job needs: the walk takes the store's
// owners in a stable order (MemoryVectorStore::next_owner_rows), groups each owner's rows by
// partition, and gives each partition newest first. Its place is the owner reached and the rows
// of that owner still to deliver, so a row deleted or rewritten during the scan never shifts a
// later page. Bound: a walk holds one page plus the rest of one owner's rows, never the store.
//
// Its durable retry store is embedded_retry.hpp. The dedupe job's put-back records are kept
// beside the store (clients/mem0/sdk/embedded/embedded_put_back_records.hpp): in the same side
// file as the retry store's records for a store file, so that they survive a kill, in memory for
// a store in memory. The owner's deletes through the engine reach the same records, so a
// put-back never brings back what the owner deleted.
// NOTE: one run at a time (the contract's); the store itself serves the owner's calls beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mem0/vector_stores/memory.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"
#include "vesk_memory/maintenance_contracts/mutation.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"
#include "vesk_memory/memory_maintenance/store/embedded_retry.hpp"

namespace vesk_memory::memory_maintenance {

class EmbeddedMemoryMaintenanceScanner final : public BaseMemoryMaintenanceStoreScanner,
                                               public RetentionCandidateDeleter,
                                               public MemoryRowReader,
                                               public MaintenanceLeaseFactory,
                                               public MemoryMaintenanceMutationRetryStore,
                                               public DuplicatePutBackStore {
 public:
  struct Options {
    std::shared_ptr<mem0::MemoryVectorStore> store;  // required
  };

  // Raises host::ValueError "the embedded maintenance scanner needs a store" without one.
  explicit EmbeddedMemoryMaintenanceScanner(Options options);

  // Page 1 starts a new walk; any other page must be the one after the last asked for, with
  // the same size and look-back, else host::ValueError (a page out of turn cannot be found
  // again once rows move). `page_size` must be at least 1.
  host::Task<std::vector<vesk_core::Chunk>> scan_page(ScanPageArgs args) override;

  // Every row whose "role", "source" and "target" are texts, by their lookup key.
  host::Task<std::optional<MemoryPartitionSizes>> count_partition_sizes(CountPartitionSizesArgs args) override;

  std::string class_name() const override { return "EmbeddedMemoryMaintenanceScanner"; }

  // Re-reads the candidates with their versions and deletes, each at the version read, only
  // those still stale: a row retrieved, rewritten or deleted since the scan stays as the owner
  // left it (a row changed between the re-read and the delete is a conflict, kept).
  host::Task<RetentionDeleteResult> delete_retention_candidates(std::vector<vesk_core::Chunk> candidates,
                                                                host::UtcTime cutoff) override;

  host::Task<std::vector<vesk_core::Chunk>> get_memories(std::vector<std::string> ids) override;

  // A store file: one run per file across processes and within this one (the file is told by
  // its device and inode, not by its path). A store in memory: one run per store object.
  std::shared_ptr<MemoryMaintenanceLease> create_maintenance_lease(std::string scheduler_key) override;

  host::Task<void> record_duplicate_put_back(DuplicatePutBack record) override;
  host::Task<std::vector<DuplicatePutBack>> load_duplicate_put_backs(int limit) override;
  host::Task<std::vector<DuplicatePutBack>> load_duplicate_put_backs_after(int limit, std::string after) override;
  host::Task<std::optional<DuplicatePutBack>> load_duplicate_put_back(std::string duplicate_id) override;
  host::Task<void> drop_duplicate_put_back(std::string duplicate_id) override;
  // The claim is the record's version in its table (seq_no; primary_term stays 1).
  host::Task<PutBackClaim> claim_duplicate_put_back(std::string duplicate_id) override;
  host::Task<bool> drop_claimed_duplicate_put_back(std::string duplicate_id, PutBackClaim claim) override;
  // The side file checked in place (a store in memory: nothing to check).
  host::Task<void> check_duplicate_put_backs() override;

  // The store's durable retry store (embedded_retry.hpp).
  host::Task<void> persist_maintenance_mutation_failures(MemoryMaintenanceMutationResult result) override {
    return _retries->persist_maintenance_mutation_failures(std::move(result));
  }
  host::Task<std::vector<MemoryMaintenanceMutationRetry>> load_maintenance_mutation_retries(int limit) override {
    return _retries->load_maintenance_mutation_retries(limit);
  }
  host::Task<void> resolve_maintenance_mutation_retries(std::vector<std::string> record_ids) override {
    return _retries->resolve_maintenance_mutation_retries(std::move(record_ids));
  }

 private:
  struct Walk {
    // The owner whose rows are being delivered; none before the first.
    std::optional<mem0::MemoryVectorStore::OwnerStepKey> owner;
    // That owner's rows inside the look-back, partition after partition, and how many are out.
    std::vector<vesk_core::Chunk> owner_rows;
    std::size_t delivered = 0;
    bool ended = false;
    int next_page = 2;
    int page_size = 0;
    std::optional<host::UtcTime> lookback_since;
  };

  std::vector<vesk_core::Chunk> _read_page(const ScanPageArgs& args);

  std::shared_ptr<mem0::MemoryVectorStore> _store;
  std::optional<Walk> _walk;
  std::shared_ptr<EmbeddedMaintenanceRetryStore> _retries;
};

// A stored row as the passes read it: the payload is the metadata, its "data" the content.
vesk_core::Chunk chunk_from_embedded_row(const mem0::OutputData& row);

}  // namespace vesk_memory::memory_maintenance
