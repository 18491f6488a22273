/*
 * Pages through an embedded store's rows, counts them by partition, deletes stale ones and reads
 * rows by id, with the store calls run on a worker thread. The page walk lives in one shared
 * cursor: scan_page checks a request against it, and _read_page drains the current owner's grouped
 * rows before fetching the next owner. Page 1 therefore has to come first and later pages follow
 * in turn. Counting keeps a cursor of its own and leaves that walk untouched. A retention delete
 * takes just ids from the scanned chunks, and judges and deletes by rows it reads again.
 */
#include "vesk_memory/memory_maintenance/store/embedded.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/memory_maintenance/retention_utils.hpp"
#include "vesk_memory/memory_maintenance/store/embedded_first_deletes.hpp"
#include "vesk_memory/memory_maintenance/store/embedded_lease.hpp"
#include "vesk_memory/utils/memory_partition.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

vesk_core::Logger& embedded_scanner_logger() {
  static const auto instance =
      vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.embedded_store");
  return *instance;
}

// With no look-back set every row passes. The payload is dereferenced unchecked, so callers must
// pass rows that have one.
bool embedded_row_inside_lookback(const mem0::OutputData& row, const std::optional<host::UtcTime>& since) {
  return !since || written_at_or_after(&*row.payload, *since);
}

// One owner's rows (newest first) inside the look-back, one partition after another, each
// newest first; partitions by their role, source and target as the dedupe job tells them apart
// (trimmed), rows of no partition last. The order of the partitions is the texts'.
std::vector<vesk_core::Chunk> embedded_rows_by_partition(std::vector<mem0::OutputData> rows,
                                                         const std::optional<host::UtcTime>& since) {
  // The partition key is worked out once per row and kept beside its chunk, so the sort compares
  // ready-made tuples instead of resolving payloads again.
  struct Keyed {
    std::optional<std::tuple<std::string, std::string, std::string>> partition;
    vesk_core::Chunk chunk;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (const mem0::OutputData& row : rows) {
    if (!embedded_row_inside_lookback(row, since)) continue;
    Keyed entry{.partition = std::nullopt, .chunk = chunk_from_embedded_row(row)};
    if (const auto partition = utils::resolve_memory_partition(&*row.payload)) {
      entry.partition.emplace(partition->role, partition->source, partition->target);
    }
    keyed.push_back(std::move(entry));
  }
  // The chunks hold all that is needed by now, so the raw rows are let go before the sort.
  rows.clear();
  // Stable: each partition keeps the walk's newest-first order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& left, const Keyed& right) {
    // A row with a partition sorts before one without. Two rows without compare as equal and so
    // stay in walk order. For example, keys (a,x,1), none, (a,b,2) come out as (a,b,2), (a,x,1),
    // none.
    if (left.partition.has_value() != right.partition.has_value()) return left.partition.has_value();
    return left.partition && *left.partition < *right.partition;
  });
  std::vector<vesk_core::Chunk> ordered;
  ordered.reserve(keyed.size());
  for (Keyed& entry : keyed) ordered.push_back(std::move(entry.chunk));
  return ordered;
}

}  // namespace

// A payload that is no object leaves the metadata at its default, and a missing or non-text "data"
// leaves the content empty; neither raises.
vesk_core::Chunk chunk_from_embedded_row(const mem0::OutputData& row) {
  vesk_core::Chunk chunk;
  chunk.id = row.id;
  chunk.content = "";
  const host::Json& payload = *row.payload;
  if (payload.is_object()) {
    chunk.metadata = payload;
    if (auto data = payload.find("data"); data != payload.end() && data->is_string()) {
      chunk.content = data->get<std::string>();
    }
  }
  chunk.score = row.score;
  return chunk;
}

EmbeddedMemoryMaintenanceScanner::EmbeddedMemoryMaintenanceScanner(Options options)
    : _store(std::move(options.store)) {
  if (!_store) throw host::ValueError("the embedded maintenance scanner needs a store");
  _retries = std::make_shared<EmbeddedMaintenanceRetryStore>(_store);
}

// The request is checked before any work starts, so a page out of turn leaves the walk as it was.
// After pages 1 and 2 the walk expects 3, and asking for 2 again raises. The worker uses this
// object's walk, so the scanner must outlive the awaited call.
host::Task<std::vector<vesk_core::Chunk>> EmbeddedMemoryMaintenanceScanner::scan_page(ScanPageArgs args) {
  if (args.page_size < 1) throw host::ValueError("page_size must be at least 1");
  if (args.page < 1) throw host::ValueError("page must be at least 1");
  if (args.page == 1) {
    _walk.reset();
  } else if (!_walk || args.page != _walk->next_page || args.page_size != _walk->page_size ||
             args.lookback_since != _walk->lookback_since) {
    throw host::ValueError("the embedded store is scanned page after page from page 1, with one page size and "
                           "look-back");
  }
  co_return co_await host::to_thread([this, args] { return _read_page(args); });
}

std::vector<vesk_core::Chunk> EmbeddedMemoryMaintenanceScanner::_read_page(const ScanPageArgs& args) {
  // Only page 1 gets here without a walk, because scan_page rejects any other page when there is
  // none.
  if (!_walk) _walk = Walk{.next_page = 1, .page_size = args.page_size, .lookback_since = args.lookback_since};
  Walk& walk = *_walk;
  std::vector<vesk_core::Chunk> page;
  // Owners whose rows all fall outside the look-back are passed over here, so that only the end
  // of the store gives an empty page.
  while (page.size() < static_cast<std::size_t>(args.page_size)) {
    // Equal counts mean either a fresh walk (0 of 0) or an owner fully delivered. With page size 3
    // and owners of 2, 0 and 4 rows, page 1 takes two rows, passes the second owner and takes one
    // from the third; page 2 takes the last three; page 3 is empty.
    if (walk.delivered == walk.owner_rows.size()) {
      if (walk.ended) break;
      std::optional<mem0::MemoryVectorStore::OwnerStep> step = _store->next_owner_rows(walk.owner);
      if (!step) {
        // Remembered so that later pages stay empty without asking the store again.
        walk.ended = true;
        walk.owner_rows.clear();
        walk.delivered = 0;
        break;
      }
      walk.owner = step->key;
      walk.owner_rows = embedded_rows_by_partition(std::move(step->rows), args.lookback_since);
      walk.delivered = 0;
      continue;
    }
    page.push_back(std::move(walk.owner_rows[walk.delivered++]));
  }
  // Moves on even after a short or empty page, so a caller may ask past the end and get another
  // empty page.
  walk.next_page = args.page + 1;
  return page;
}

host::Task<std::optional<MemoryPartitionSizes>> EmbeddedMemoryMaintenanceScanner::count_partition_sizes(
    CountPartitionSizesArgs args) {
  // The same walk as the pages, so the counts agree with them; one owner's rows at a time.
  co_return co_await host::to_thread([store = _store, since = args.lookback_since] {
    MemoryPartitionSizes sizes;
    std::optional<mem0::MemoryVectorStore::OwnerStepKey> owner;
    while (std::optional<mem0::MemoryVectorStore::OwnerStep> step = store->next_owner_rows(owner)) {
      owner = step->key;
      for (const mem0::OutputData& row : step->rows) {
        if (!embedded_row_inside_lookback(row, since)) continue;
        const host::Json& payload = *row.payload;
        if (!payload.is_object()) continue;
        const auto role = payload.find("role");
        const auto source = payload.find("source");
        const auto target = payload.find("target");
        // A row lacking any of the three texts is not counted, although a page still delivers it
        // among the rows of no partition.
        if (role == payload.end() || source == payload.end() || target == payload.end() || !role->is_string() ||
            !source->is_string() || !target->is_string()) {
          continue;
        }
        ++sizes[build_memory_partition_lookup_key({.role = role->get_ref<const std::string&>(),
                                                   .source = source->get_ref<const std::string&>(),
                                                   .target = target->get_ref<const std::string&>()})];
      }
    }
    // A store without matching rows gives an empty map, not an absent result.
    return std::optional<MemoryPartitionSizes>(std::move(sizes));
  });
}

// Sorts the distinct candidate ids into deleted, conflicting and skipped. Say a, b, c and d are
// asked, c was retrieved since the scan and d is gone: c and d are skipped, a and b are attempted,
// and if the store deletes only a, then b is a conflict.
host::Task<RetentionDeleteResult> EmbeddedMemoryMaintenanceScanner::delete_retention_candidates(
    std::vector<vesk_core::Chunk> candidates, host::UtcTime cutoff) {
  std::vector<std::string> candidate_ids = distinct_candidate_ids(candidates);
  if (candidate_ids.empty()) co_return RetentionDeleteResult{};

  co_return co_await host::to_thread([store = _store, candidate_ids = std::move(candidate_ids), cutoff] {
    // The version read here guards each delete: a row the owner retrieves or rewrites after
    // this read is no longer at it, and the store leaves it alone.
    std::vector<std::pair<std::string, mem0::RowVersion>> stale;
    std::set<std::string> attempted_ids;
    std::size_t invalid_count = 0;
    for (const mem0::VersionedRow& reread : store->get_many_versioned(candidate_ids)) {
      const host::Json& payload = *reread.row.payload;
      const RetentionEligibility eligibility = retention_eligibility(&payload, cutoff);
      if (eligibility.malformed_retrieved_at) ++invalid_count;
      // The insert comes last so that only eligible rows count as attempted, and it keeps an id
      // from entering the delete list twice.
      if (!eligibility.eligible || !attempted_ids.insert(reread.row.id).second) continue;
      stale.emplace_back(reread.row.id, reread.version);
    }
    RetentionDeleteResult result;
    for (const auto& id : candidate_ids) {
      // Covers both rows no longer eligible and ids the re-read did not return.
      if (!attempted_ids.contains(id)) result.skipped_recheck_ids.insert(id);
    }
    if (!stale.empty()) {
      // Must come before the delete, so the warning is out before rows go. The count is of rows
      // about to be tried, which conflicts may lower.
      announce_first_memory_deletes(*store, stale.size(), cutoff);
      result.deleted_ids = store->delete_many_if(stale);
      for (const auto& id : attempted_ids) {
        if (!result.deleted_ids.contains(id)) result.conflict_ids.insert(id);
      }
    }
    if (invalid_count != 0) {
      embedded_scanner_logger().warning("memory_retention_recheck_skipped_invalid_retrieved_at count=%s",
                                        invalid_count);
    }
    if (!result.skipped_recheck_ids.empty()) {
      embedded_scanner_logger().info("memory_retention_delete_recheck_skipped count=%s",
                                     result.skipped_recheck_ids.size());
    }
    if (!result.conflict_ids.empty()) {
      embedded_scanner_logger().info("memory_retention_delete_conflicted count=%s", result.conflict_ids.size());
    }
    return result;
  });
}

host::Task<std::vector<vesk_core::Chunk>> EmbeddedMemoryMaintenanceScanner::get_memories(
    std::vector<std::string> ids) {
  std::vector<std::string> asked;
  std::set<std::string> distinct;
  for (auto& id : ids) {
    // The set takes its copy before the id is moved out. Empty and repeated ids are dropped, so
    // callers must match rows by id, not by position.
    if (!id.empty() && distinct.insert(id).second) asked.push_back(std::move(id));
  }
  if (asked.empty()) co_return std::vector<vesk_core::Chunk>{};
  co_return co_await host::to_thread([store = _store, asked = std::move(asked)] {
    std::vector<vesk_core::Chunk> rows;
    for (const mem0::VersionedRow& row : store->get_many_versioned(asked)) rows.push_back(chunk_from_embedded_row(row.row));
    return rows;
  });
}

std::shared_ptr<MemoryMaintenanceLease> EmbeddedMemoryMaintenanceScanner::create_maintenance_lease(
    std::string /*scheduler_key*/) {
  // The scheduler key plays no part: the lease is bound to the store itself.
  return make_embedded_maintenance_lease(_store);
}

}  // namespace vesk_memory::memory_maintenance
