/*
 * Stands in for a store that cannot be opened, touching no store at all: the cause decides whether
 * its lease is granted, and the scan, count and index queries give the same empty answers for
 * either cause.
 */
#include "vesk_memory/memory_maintenance/store/embedded_out_of_reach.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

class OutOfReachLease final : public MemoryMaintenanceLease {
 public:
  explicit OutOfReachLease(bool grantable) : _grantable(grantable) {}

  host::Task<bool> acquire() override {
    // The answer is fixed at construction, so a refused lease stays refused however often it is
    // tried, and renew reports false until an acquire succeeds.
    _held = _grantable;
    co_return _held;
  }
  host::Task<bool> renew() override { co_return _held; }
  host::Task<void> release() override {
    _held = false;
    co_return;
  }

 private:
  const bool _grantable;
  bool _held = false;
};

}  // namespace

host::Task<std::vector<vesk_core::Chunk>> EmbeddedStoreOutOfReach::scan_page(ScanPageArgs /*args*/) {
  co_return std::vector<vesk_core::Chunk>{};
}

host::Task<std::optional<MemoryPartitionSizes>> EmbeddedStoreOutOfReach::count_partition_sizes(
    CountPartitionSizesArgs /*args*/) {
  // Returns a present, default-made result rather than an empty optional, so the caller receives
  // sizes and not the absence of a count.
  co_return MemoryPartitionSizes{};
}

host::Task<bool> EmbeddedStoreOutOfReach::memory_index_exists() { co_return false; }

std::shared_ptr<MemoryMaintenanceLease> EmbeddedStoreOutOfReach::create_maintenance_lease(
    std::string /*scheduler_key*/) {
  return std::make_shared<OutOfReachLease>(_cause == Cause::not_made);
}

}  // namespace vesk_memory::memory_maintenance
