// The shared fake scanner is what maintenance tests rely on to stand for scanners without a
// capability; a switch that did not switch would let those tests pass for the wrong reason.
#include "support/fake_maintenance_scanner.hpp"

#include <gtest/gtest.h>

namespace vesk_memory::memory_maintenance {
namespace {

TEST(FakeMaintenanceScanner, EachCapabilitySwitchesOnItsOwn) {
  for (unsigned mask = 0; mask < 32; ++mask) {
    const test_support::FakeScannerCapabilities capabilities{.retention_delete = (mask & 1u) != 0,
                                                             .lease = (mask & 2u) != 0,
                                                             .retry_store = (mask & 4u) != 0,
                                                             .close = (mask & 8u) != 0,
                                                             .row_reader = (mask & 16u) != 0};
    auto fake = test_support::FakeMaintenanceScanner::create(capabilities);
    BaseMemoryMaintenanceStoreScanner* scanner = fake.get();
    SCOPED_TRACE(mask);
    EXPECT_EQ(dynamic_cast<RetentionCandidateDeleter*>(scanner) != nullptr, capabilities.retention_delete);
    EXPECT_EQ(dynamic_cast<MaintenanceLeaseFactory*>(scanner) != nullptr, capabilities.lease);
    EXPECT_EQ(dynamic_cast<MemoryMaintenanceMutationRetryStore*>(scanner) != nullptr,
              capabilities.retry_store);
    EXPECT_EQ(dynamic_cast<AsyncClosable*>(scanner) != nullptr, capabilities.close);
    EXPECT_EQ(dynamic_cast<MemoryRowReader*>(scanner) != nullptr, capabilities.row_reader);
  }
}

TEST(FakeMaintenanceScanner, TheRowReaderIsAskedFor) {
  EXPECT_EQ(dynamic_cast<MemoryRowReader*>(test_support::FakeMaintenanceScanner::create().get()), nullptr);
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
