// ElasticsearchMemoryMaintenanceScanner: the maintenance store over the Elasticsearch memory
// index: point-in-time paged scans in partition order, partition counts, conditional
// retention deletes, the durable retry index and the maintenance lease.
//
//   ElasticsearchMemoryMaintenanceScanner scanner({.vector_store = section});
//   auto rows = co_await scanner.scan_page({.page = 1, .page_size = 100});
//   RetentionDeleteResult done = co_await scanner.delete_retention_candidates(rows, cutoff);
//   auto current = co_await scanner.get_memories({"m1", "m2"});     // the rows still stored
//   co_await scanner.close();
//
// `vector_store` is the resolved vector-store section ({"provider", "config"}); only its
// "config" is read: "collection_name" (required), "cloud_id" + "api_key", or "host", "port",
// "user", "password"; "use_ssl", "verify_certs", "headers". The constructor sends nothing and
// raises ValueError, first failing check first:
//   "Elasticsearch memory-maintenance scan requires a config mapping."
//   "Elasticsearch memory-maintenance scan requires collection_name."
//   "use_ssl must be a boolean value" / "verify_certs must be a boolean value"
//   "Elasticsearch memory-maintenance scan requires a non-empty host." (host form only)
//
// Scans: page 1 opens a point in time (closing one left by an earlier scan) and later pages
// continue from the last row's sort values, so rows written or deleted meanwhile do not move
// the scan. Rows come by stored role, source and target ascending, then newest first. Raises
// ValueError "page must be at least 1", "page_size must be at least 1",
// "Elasticsearch memory-maintenance scan requires sequential page access.",
// "page_size must stay stable during one Elasticsearch memory-maintenance scan." (state
// unchanged), "Elasticsearch memory-maintenance scan could not open a point-in-time cursor.",
// "Elasticsearch memory-maintenance scan returned a hit without sort values.", and the
// client's errors.
//
// NOTE: each blocking client call runs on a worker thread (host::to_thread) and captures
// only copies and the shared client, so a cancelled caller leaves nothing dangling; the scan
// state is read and written on the caller's loop only. One scan at a time per scanner.
#pragma once

#include <atomic>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"
#include "vesk_memory/maintenance_contracts/mutation.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"

namespace elasticsearch {
class Elasticsearch;
}  // namespace elasticsearch

namespace vesk_memory::memory_maintenance {

class ElasticsearchMemoryMaintenanceScanner final : public BaseMemoryMaintenanceStoreScanner,
                                                    public RetentionCandidateDeleter,
                                                    public MemoryRowReader,
                                                    public MaintenanceLeaseFactory,
                                                    public MemoryMaintenanceMutationRetryStore,
                                                    public DuplicatePutBackStore,
                                                    public MemoryIndexPresence,
                                                    public AsyncClosable {
 public:
  struct Options {
    host::Value vector_store;
    // Where "now" comes from for retry ordering and leases; null: the system clock. Must
    // outlive the scanner and its leases.
    const host::Clock* clock = nullptr;
    // The client to send requests with; null: one built from the "config" of `vector_store`.
    std::shared_ptr<elasticsearch::Elasticsearch> client;
  };

  explicit ElasticsearchMemoryMaintenanceScanner(Options options);
  ~ElasticsearchMemoryMaintenanceScanner() override;

  std::string class_name() const override { return "ElasticsearchMemoryMaintenanceScanner"; }

  // Row counts by partition key ("role:source:target"), from a paged composite aggregation.
  // Raises ValueError "Elasticsearch partition-count pagination did not advance after_key."
  // for a cursor seen before in the call, RuntimeError "Elasticsearch partition-count
  // pagination exceeded the maximum page limit." after 10,000 pages.
  host::Task<std::optional<MemoryPartitionSizes>> count_partition_sizes(
      CountPartitionSizesArgs args) override;

  host::Task<std::vector<vesk_core::Chunk>> scan_page(ScanPageArgs args) override;

  // Ends an open scan (its errors logged, not raised), then closes the client's connections.
  host::Task<void> close() override;

  // A new lease on this store's lock index, sharing this scanner's client.
  std::shared_ptr<MemoryMaintenanceLease> create_maintenance_lease(std::string scheduler_key) override;

  host::Task<void> persist_maintenance_mutation_failures(MemoryMaintenanceMutationResult result) override;
  // Also moves the returned records behind every other pending one. Raises ValueError
  // "limit must be at least 1" before any request.
  host::Task<std::vector<MemoryMaintenanceMutationRetry>> load_maintenance_mutation_retries(
      int limit) override;
  host::Task<void> resolve_maintenance_mutation_retries(std::vector<std::string> record_ids) override;

  // In an index of their own beside the memory index ("<collection>-vesk-memory-dedupe-put-back",
  // made when first needed), one document per duplicate. Written without waiting for a refresh:
  // an acknowledged write is durable, a later run loads (searches) them, one record is read by
  // id (real time), and the owner's deletes refresh the index before they search it.
  host::Task<void> record_duplicate_put_back(DuplicatePutBack record) override;
  host::Task<std::vector<DuplicatePutBack>> load_duplicate_put_backs(int limit) override;
  host::Task<std::vector<DuplicatePutBack>> load_duplicate_put_backs_after(int limit, std::string after) override;
  host::Task<std::optional<DuplicatePutBack>> load_duplicate_put_back(std::string duplicate_id) override;
  host::Task<void> drop_duplicate_put_back(std::string duplicate_id) override;
  // The record's _seq_no and _primary_term as read; its drop a delete conditional on them
  // (if_seq_no, if_primary_term), a 409 answering false.
  host::Task<PutBackClaim> claim_duplicate_put_back(std::string duplicate_id) override;
  host::Task<bool> drop_claimed_duplicate_put_back(std::string duplicate_id, PutBackClaim claim) override;

  // Re-reads every candidate and deletes, each guarded by the version just read, the rows
  // that are still stale; rows written since the re-read answer 409 and stay. Only the ids
  // asked for are ever deleted, each by its first answer: a document the store answers for an
  // id not asked for stays, and its id is counted among `failed_ids` (one warning
  // "memory_retention_recheck_unrequested_ids count=<n>").
  host::Task<RetentionDeleteResult> delete_retention_candidates(std::vector<vesk_core::Chunk> candidates,
                                                                host::UtcTime cutoff) override;

  // One multi-get on the memory index. Raises ValueError "Elasticsearch memory read returned
  // an invalid mget response" for an answer without a list of documents, with a document it
  // cannot read or with an id not asked (or twice), "Elasticsearch memory read returned an
  // incomplete mget response" when an id asked is not answered, "Elasticsearch memory read
  // returned a failed document" for a document the store could not look up; and the
  // client's errors.
  host::Task<std::vector<vesk_core::Chunk>> get_memories(std::vector<std::string> ids) override;
  // One HEAD request on the memory index: false when the store answers 404 (no memory written
  // yet). The client's other errors propagate.
  host::Task<bool> memory_index_exists() override;

  // The memory index name, exactly as configured.
  const std::string& collection_name() const noexcept { return _collection_name; }
  // The client, shared with every lease of this scanner.
  const std::shared_ptr<elasticsearch::Elasticsearch>& client() const noexcept { return _client; }

 private:
  host::Task<std::string> _ensure_point_in_time();
  host::Task<void> _reset_scan_state();
  host::Task<void> _best_effort_reset_scan_state();

  std::string _maintenance_retry_index() const;

  // Set at construction.
  host::Value _config;
  std::string _collection_name;
  std::shared_ptr<elasticsearch::Elasticsearch> _client;
  // Set once this scanner kept or read a dedupe put-back record: from then on a missing
  // put-back index means records were lost with it, never that none was kept.
  std::shared_ptr<std::atomic<bool>> _put_backs_kept = std::make_shared<std::atomic<bool>>(false);
  const host::Clock* _clock;

  // The scan in progress; changed on the caller's loop only.
  std::optional<int> _page_size;
  int _next_page = 1;
  std::optional<std::string> _pit_id;
  std::optional<host::Json> _search_after;
};

// The sort of every scan page: role, source, target ascending, updated_at and created_at
// descending (missing values last), then _shard_doc.
host::Json build_default_list_sort();

// {"match_all": {}}, or rows created or updated at or after `lookback_since`.
host::Json build_elasticsearch_scan_query(const std::optional<host::UtcTime>& lookback_since);

// One row from a search hit or a multi-get document: its "_id", the stored metadata's "data"
// as content ("" when not text), a copy of the stored metadata, the "_score".
vesk_core::Chunk chunk_from_elasticsearch_hit(const host::Json& hit);

}  // namespace vesk_memory::memory_maintenance
