/*
 * Defines the error for a lost maintenance lease, whose code, default text and recovery advice are
 * fixed for the whole class while each instance carries its own arguments.
 */
#include "vesk_memory/maintenance_contracts/errors.hpp"

#include <utility>

namespace vesk_memory::memory_maintenance {

MemoryMaintenanceLeaseLostError::MemoryMaintenanceLeaseLostError(ErrorArgs args)
    : BaseMemoryError(std::move(args)) {}

const RecoveryInfo& MemoryMaintenanceLeaseLostError::class_recovery() noexcept {
  // A function-local static, built on the first call, so the returned reference stays valid
  // afterwards.
  static const RecoveryInfo record{
      .retryable = false,
      .escalate_when = "another maintenance run is active or lease ownership remains unavailable"};
  return record;
}

std::string MemoryMaintenanceLeaseLostError::class_name() const {
  return "MemoryMaintenanceLeaseLostError";
}

std::string MemoryMaintenanceLeaseLostError::module_name() const {
  return "vesk_memory.memory_maintenance.errors";
}

std::string MemoryMaintenanceLeaseLostError::code() const { return std::string(CODE); }

const std::string& MemoryMaintenanceLeaseLostError::default_message() const {
  static const std::string text(DEFAULT_MESSAGE);
  return text;
}

// Forwards to the static function, so asking an object and asking the class give the same record.
const RecoveryInfo& MemoryMaintenanceLeaseLostError::class_recovery_record() const noexcept {
  return class_recovery();
}

}  // namespace vesk_memory::memory_maintenance
