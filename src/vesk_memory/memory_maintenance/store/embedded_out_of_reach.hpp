// The scanner a run gets for an embedded "memory" store it cannot open: one not made yet, or a
// store file another process holds.
//
//   auto scanner = std::make_shared<EmbeddedStoreOutOfReach>(EmbeddedStoreOutOfReach::Cause::held_elsewhere);
//
// Not made yet (no file, or the manager's engine has not made its store in memory): the run
// takes its lease and then finds no memory index, so the slot completes with nothing to do.
// Held by another process: a store file is held by one process at a time, and that process
// maintains it; the lease is never acquired here, so this run skips the store's phases and
// reports no failure. Either way nothing is read, written or opened.
// NOTE: thread-safe (it keeps no state but its cause).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk_memory/maintenance_contracts/store_scanner.hpp"

namespace vesk_memory::memory_maintenance {

class EmbeddedStoreOutOfReach final : public BaseMemoryMaintenanceStoreScanner,
                                      public MemoryIndexPresence,
                                      public MaintenanceLeaseFactory {
 public:
  enum class Cause { not_made, held_elsewhere };

  explicit EmbeddedStoreOutOfReach(Cause cause) : _cause(cause) {}

  Cause cause() const noexcept { return _cause; }

  host::Task<std::vector<vesk_core::Chunk>> scan_page(ScanPageArgs args) override;
  host::Task<std::optional<MemoryPartitionSizes>> count_partition_sizes(CountPartitionSizesArgs args) override;
  // The embedded store's scanner, as the run's log lines name it.
  std::string class_name() const override { return "EmbeddedMemoryMaintenanceScanner"; }

  host::Task<bool> memory_index_exists() override;
  // Acquired at once for a store not made yet (nothing to guard); never for one held elsewhere.
  std::shared_ptr<MemoryMaintenanceLease> create_maintenance_lease(std::string scheduler_key) override;

 private:
  const Cause _cause;
};

}  // namespace vesk_memory::memory_maintenance
