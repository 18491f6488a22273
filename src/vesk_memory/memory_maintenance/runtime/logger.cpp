/*
 * Looks the runtime's logger up on the first call and keeps it in a function-local static for
 * later calls.
 */
#include "vesk_memory/memory_maintenance/runtime/logger.hpp"

namespace vesk_memory::memory_maintenance {

vesk_core::Logger& runtime_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.runtime");
  return *instance;
}

}  // namespace vesk_memory::memory_maintenance
