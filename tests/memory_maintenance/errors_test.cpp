/*
 * Pins what the lease-lost error shows to the code that catches it. A bare instance must supply
 * its own code, message and recovery advice, and a handler for either of two base types must
 * receive it with those values intact.
 */
#include "vesk_memory/maintenance_contracts/errors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "host/errors.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

// The text is compared in both tests, on a fresh error and again through host::RuntimeError.
constexpr const char* kDefaultMessage =
    "The maintenance run no longer owns its lease. The next scheduled run will continue the "
    "work.";

TEST(MemoryMaintenanceLeaseLostError, RaisedBareCarriesCodeDefaultMessageAndRecovery) {
  const MemoryMaintenanceLeaseLostError error;
  EXPECT_EQ(error.code(), "VESK-MEM-MAINTENANCE-LEASE-LOST");
  EXPECT_EQ(error.message(), kDefaultMessage);
  EXPECT_EQ(error.default_message(), kDefaultMessage);
  EXPECT_EQ(error.class_name(), "MemoryMaintenanceLeaseLostError");
  EXPECT_TRUE(error.debug_info().empty());
  // Exactly two entries: not retryable, and when to escalate; no retry delay.
  EXPECT_EQ(error.recovery(),
            (RecoveryInfo{.retryable = false,
                          .retry_after_seconds = std::nullopt,
                          .escalate_when = "another maintenance run is active or lease "
                                           "ownership remains unavailable"}));
  // The class gives the same advice without an instance.
  EXPECT_EQ(MemoryMaintenanceLeaseLostError::class_recovery(), error.recovery());
}

TEST(MemoryMaintenanceLeaseLostError, CaughtAsPublicErrorAndAsRuntimeError) {
  bool as_public = false;
  try {
    throw MemoryMaintenanceLeaseLostError();
  } catch (const BaseMemoryError& e) {
    // The flag stays false if the code differs; an error outside this hierarchy would escape the
    // handler and fail the test.
    as_public = e.code() == "VESK-MEM-MAINTENANCE-LEASE-LOST";
  }
  EXPECT_TRUE(as_public);

  bool as_runtime = false;
  try {
    throw MemoryMaintenanceLeaseLostError();
  } catch (const host::RuntimeError& e) {
    // Read through the base reference, the name must still be the derived class's.
    as_runtime = std::string(e.message()) == kDefaultMessage &&
                 e.class_name() == "MemoryMaintenanceLeaseLostError";
  }
  EXPECT_TRUE(as_runtime);
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
