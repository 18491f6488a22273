// The scan contract through which maintenance reads memory rows straight from the vector
// store, the optional capabilities a scanner may offer, the outcome of one conditional
// retention delete, the maintenance lease contract and the partition lookup key.
//
//   ScanPageArgs args{.page = 1, .page_size = 100};
//   std::vector<vesk_core::Chunk> rows = co_await scanner.scan_page(args);
//   if (auto* deleter = dynamic_cast<RetentionCandidateDeleter*>(&scanner)) ...
//   std::string key = build_memory_partition_lookup_key({.role = "user", .source = "u1",
//                                                        .target = "a1"});   // "user:u1:a1"
//
// Optional capabilities are separate interfaces that a scanner implements beside
// BaseMemoryMaintenanceStoreScanner; callers find them with dynamic_cast and do without them
// when absent:
//   RetentionCandidateDeleter             the conditional retention delete
//   MemoryRowReader                       the rows of given ids, as they are now
//   MaintenanceLeaseFactory               a new MemoryMaintenanceLease per run
//   MemoryMaintenanceMutationRetryStore   (mutation.hpp) the durable retry store, all three
//                                         operations or none
//   AsyncClosable                         the clean-up at the end of a run
//   DedupeUnavailable                     says the store cannot keep a dedupe run safe, so the
//                                         dedupe pass does not start on it
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/clock.hpp"
#include "host/task.hpp"
#include "vesk_core/schema.hpp"

namespace vesk_memory::memory_maintenance {

// One page request. `page` counts from 1 and page 1 starts a new scan; callers then ask for
// 2, 3, ... with the same `page_size` and `lookback_since` and stop at the first empty page.
// `lookback_since` keeps only rows created or updated at or after it; absent: every row.
struct ScanPageArgs {
  int page = 1;
  int page_size = 100;
  std::optional<host::UtcTime> lookback_since;
};

struct CountPartitionSizesArgs {
  std::optional<host::UtcTime> lookback_since;
};

// Row count by partition lookup key.
using MemoryPartitionSizes = std::map<std::string, std::int64_t>;

// Reads raw memory rows of the configured vector store, page by page. One scanner serves one
// maintenance run at a time, one request at a time.
class BaseMemoryMaintenanceStoreScanner {
 public:
  virtual ~BaseMemoryMaintenanceStoreScanner() = default;

  // At most `page_size` rows (id, content, a copy of the stored metadata, score); empty once
  // the scan is exhausted. Which page sequences an implementation refuses is its own.
  virtual host::Task<std::vector<vesk_core::Chunk>> scan_page(ScanPageArgs args) = 0;

  // A count-only map of partition sizes, or nothing when the scanner has no such prepass
  // (the default), which tells the caller to scan the whole store instead.
  virtual host::Task<std::optional<MemoryPartitionSizes>> count_partition_sizes(
      CountPartitionSizesArgs args);

  // The unqualified class name, for log lines ("scanner=%s").
  virtual std::string class_name() const = 0;
};

// The ids of one conditional retention delete, by outcome.
struct RetentionDeleteResult {
  std::set<std::string> deleted_ids;          // deleted
  std::set<std::string> skipped_recheck_ids;  // no longer eligible, unsafe to delete, or gone
  std::set<std::string> conflict_ids;         // kept after a version conflict
  std::set<std::string> failed_ids;           // the delete failed for another reason

  bool operator==(const RetentionDeleteResult&) const = default;
};

// Capability: deletes the candidates that are still stale against `cutoff` when re-read,
// each guarded by the version it re-read.
class RetentionCandidateDeleter {
 public:
  virtual ~RetentionCandidateDeleter() = default;

  virtual host::Task<RetentionDeleteResult> delete_retention_candidates(
      std::vector<vesk_core::Chunk> candidates, host::UtcTime cutoff) = 0;
};

// Capability: reads memory rows by id, as they are stored at the moment of the call.
class MemoryRowReader {
 public:
  virtual ~MemoryRowReader() = default;

  // The rows of `ids` still present, in the order asked, each id once, shaped like scan_page
  // rows (id, content, a copy of the stored metadata, score); a missing id is simply absent
  // from the answer. Empty ids are skipped; with none left nothing is requested. Raises when
  // the store's answer cannot be read, so that a caller never takes an unreadable row for a
  // deleted one.
  virtual host::Task<std::vector<vesk_core::Chunk>> get_memories(std::vector<std::string> ids) = 0;
};

// Capability: says whether the memory index exists. A store makes it at its first write; until
// then there is nothing to maintain, and a run would only fail on the missing index.
class MemoryIndexPresence {
 public:
  virtual ~MemoryIndexPresence() = default;

  virtual host::Task<bool> memory_index_exists() = 0;
};

// The lease that lets one process at a time maintain one store.
class MemoryMaintenanceLease {
 public:
  virtual ~MemoryMaintenanceLease() = default;

  // True only when this instance owns the lease after the call.
  virtual host::Task<bool> acquire() = 0;
  // True while this instance still owns a valid lease after the call.
  virtual host::Task<bool> renew() = 0;
  // Gives the lease up when this instance still owns it.
  virtual host::Task<void> release() = 0;
};

// Capability: builds a new lease for `scheduler_key`; no input or output.
class MaintenanceLeaseFactory {
 public:
  virtual ~MaintenanceLeaseFactory() = default;

  virtual std::shared_ptr<MemoryMaintenanceLease> create_maintenance_lease(
      std::string scheduler_key) = 0;
};

// Capability: releases the scanner's resources at the end of a run.
class AsyncClosable {
 public:
  virtual ~AsyncClosable() = default;

  virtual host::Task<void> close() = 0;
};

// Capability: a store whose scanner lacks what a dedupe run needs to lose nothing on a kill
// (its put-back records, its durable retry store). The dedupe pass is then skipped as a whole,
// never run in part.
class DedupeUnavailable {
 public:
  virtual ~DedupeUnavailable() = default;

  // Why, for the log line ("reason=%s"): one word or snake_case phrase.
  virtual std::string dedupe_unavailable_reason() const = 0;
};

// The lease-renewal callback of a maintenance run: true while this process still owns the
// lease. An empty function means no lease checks.
using LeaseRenewer = std::function<host::Task<bool>()>;

struct MemoryPartitionLookupKeyArgs {
  std::string_view role;
  std::string_view source;
  std::string_view target;
};

// role + ":" + source + ":" + target, each exactly as given: nothing is trimmed, lower-cased
// or escaped, so "a:b" + "c" and "a" + "b:c" give the same key. Never fails.
std::string build_memory_partition_lookup_key(MemoryPartitionLookupKeyArgs args);

}  // namespace vesk_memory::memory_maintenance
