// Moving an ElasticsearchDB memory index of an earlier layout to this version's, online: a new
// index with this version's layout takes every document, then the collection name becomes an
// alias of it, in the same request that removes the earlier index.
//
//   IndexMigrationReport report = co_await migrate_memory_index(store, lease);
//   // report.copied + report.already_present == report.total
//
// The work runs in steps, each one batch or one switch, so it can stop anywhere and be run
// again: a new run reads from the cluster where the last one stood (which indexes exist, whether
// the earlier index refuses writes, whether the name is an alias yet) and goes on from there.
//   copy      every document of the earlier index is created in the new one by id (a document
//             already there is left as it is), while the earlier index still takes writes;
//   block     the earlier index is made to refuse writes: from here a racing write fails loudly
//             instead of landing where the copy no longer looks;
//   catch up  every document of the earlier index is compared with its copy and written again
//             where it is missing or differs;
//   sweep     copies whose original was deleted during the copy are deleted;
//   switch    the new index takes the earlier one's "_meta" (the record of the embedder that
//             wrote the vectors), then one aliases request adds the collection name as an alias
//             of the new index and removes the earlier index.
// Nothing is ever deleted from the earlier index, and it is removed only by the switch, after
// every step before it completed on the blocked index. An index under the new name that does
// not have this version's layout is never taken for a half-made copy: the migration refuses.
//
// A name that is already an alias of one index without this version's layout (an earlier
// migration's work) is migrated the same way from that index: the new index takes the next
// layout number after the one in that index's name, and the switch moves the alias onto it.
// An alias of several indexes is refused.
//
// Errors: the client's (a failed request, a document the new index refuses: the run stops and
// the earlier index keeps every document); host::ValueError when the name or the new index is
// in a state no run of this migration leaves; the lease's own error when it is refused or lost
// between steps (MemoryMaintenanceLeaseLostError, from the maintenance lease that
// memory_maintenance::migrate_memory_store_index holds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/task.hpp"

namespace vesk_memory::clients {

class ElasticsearchDB;

// Appended to the collection name to name the index of this version's layout, when the name is
// an index of its own.
inline constexpr std::string_view MIGRATED_INDEX_SUFFIX = "-vesk-memory-layout-2";
// Before the layout number in the name of an index a migration made.
inline constexpr std::string_view MIGRATED_INDEX_LAYOUT_MARK = "-vesk-memory-layout-";

// The index a migration from `source` moves the collection `name` to: `name` with
// MIGRATED_INDEX_SUFFIX, or, when `source` is an index a migration made for `name`, with the
// next layout number. Never `source` itself.
std::string migration_target_name(const std::string& name, const std::string& source);

// Documents per copy, catch-up or sweep batch.
inline constexpr std::size_t DEFAULT_MIGRATION_BATCH_SIZE = 500;

// What one run did. Every document of the earlier index at the switch is counted once: as
// copied when this run wrote it into the new index, as already present when an earlier run had.
struct IndexMigrationReport {
  std::int64_t copied = 0;
  std::int64_t already_present = 0;
  std::int64_t total = 0;
  // Copies deleted because their original was deleted during the copy.
  std::int64_t removed = 0;

  bool operator==(const IndexMigrationReport&) const = default;
};

enum class IndexMigrationStage { inspect, copy, block, catch_up, sweep, switch_name, done };

std::string_view to_string(IndexMigrationStage stage) noexcept;

// The migration of one store's index, one step at a time. Not thread-safe: one caller runs it.
class ElasticsearchIndexMigration {
 public:
  // REQUIRES: `store` outlives the migration.
  explicit ElasticsearchIndexMigration(ElasticsearchDB& store,
                                       std::size_t batch_size = DEFAULT_MIGRATION_BATCH_SIZE);
  ~ElasticsearchIndexMigration();
  ElasticsearchIndexMigration(const ElasticsearchIndexMigration&) = delete;
  ElasticsearchIndexMigration& operator=(const ElasticsearchIndexMigration&) = delete;

  // Runs the next step; returns the stage it ran, IndexMigrationStage::done once there is
  // nothing left. Blocking.
  IndexMigrationStage step();

  const IndexMigrationReport& report() const noexcept { return _report; }
  // The index of this version's layout (known once the inspect step ran).
  const std::string& target_index() const noexcept { return _target; }

 private:
  struct Walk;

  void _inspect();
  // host::ValueError when the target index exists without this version's layout.
  void _require_target_layout() const;
  // One page of `walk`, or empty when it is exhausted (and then closed).
  host::Json _next_page(Walk& walk, bool with_source);
  void _copy_batch();
  void _catch_up_batch();
  void _sweep_batch();
  void _switch_name();
  // Gives the new index the earlier one's "_meta" entries it lacks (the embedder's record).
  void _carry_meta();
  void _count_present_documents();
  void _close_walk();

  ElasticsearchDB& _store;
  const std::size_t _batch_size;
  const std::string _name;  // the collection name
  std::string _source;       // the index behind the name: the name itself, or the one its alias names
  std::string _target;       // the index of this version's layout
  IndexMigrationStage _next = IndexMigrationStage::inspect;
  std::unique_ptr<Walk> _walk;
  // Ids this run wrote into the new index.
  std::set<std::string> _written;
  IndexMigrationReport _report;
};

// Called after each step with the stage it ran (tests stop a run there by raising).
using IndexMigrationObserver = std::function<void(IndexMigrationStage)>;

// What keeps other bulk work of the store (another host's migration or maintenance run) away
// while a migration runs. acquire and renew raise, with the holder's own error, when the
// migration may not start or go on.
class IndexMigrationLease {
 public:
  virtual ~IndexMigrationLease() = default;

  // Takes the lease; raises while another process holds it.
  virtual host::Task<void> acquire() = 0;
  // Confirms that the lease is still held; raises once it is lost.
  virtual host::Task<void> renew() = 0;
  // Gives the lease up.
  virtual host::Task<void> release() = 0;
};

// Runs the whole migration of `store` holding `lease`: acquired first (nothing runs when that
// raises), renewed between steps and released at the end, also when a step fails (a step's
// error is raised before the release's). Each step runs on a worker thread.
host::Task<IndexMigrationReport> migrate_memory_index(std::shared_ptr<ElasticsearchDB> store,
                                                      std::shared_ptr<IndexMigrationLease> lease,
                                                      IndexMigrationObserver observer = {},
                                                      std::size_t batch_size = DEFAULT_MIGRATION_BATCH_SIZE);

}  // namespace vesk_memory::clients
