// The error with a maintenance-wide meaning: this process no longer owns the maintenance lease.
//
//   if (!co_await renew_lease()) throw MemoryMaintenanceLeaseLostError();
//   catch (const MemoryMaintenanceLeaseLostError& e) { ... e.code(), e.recovery() ... }
//
// It stops a maintenance run before the store is changed without ownership. No pass and no
// phase isolation absorbs it. A handler of BaseMemoryError catches it, and so does a handler of
// host::RuntimeError.
#pragma once

#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::memory_maintenance {

class MemoryMaintenanceLeaseLostError : public BaseMemoryError, public virtual host::RuntimeError {
 public:
  static constexpr std::string_view CODE = "VESK-MEM-MAINTENANCE-LEASE-LOST";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "The maintenance run no longer owns its lease. The next scheduled run will continue the "
      "work.";
  // Not retryable; escalate when another run stays active or the lease stays unavailable.
  static const RecoveryInfo& class_recovery() noexcept;

  explicit MemoryMaintenanceLeaseLostError(ErrorArgs args = {});
  std::string class_name() const override;
  std::string module_name() const override;
  std::string code() const override;
  const std::string& default_message() const override;

 protected:
  const RecoveryInfo& class_recovery_record() const noexcept override;
};

}  // namespace vesk_memory::memory_maintenance
