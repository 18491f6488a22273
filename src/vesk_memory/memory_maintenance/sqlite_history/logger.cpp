/*
 * Looks the module's logger up on first use and keeps it in a static, so later calls return the
 * same instance.
 */
#include "vesk_memory/memory_maintenance/sqlite_history/logger.hpp"

#include <string>

#include "vesk_memory/memory_maintenance/sqlite_history/constants.hpp"

namespace vesk_memory::memory_maintenance {

vesk_core::Logger& sqlite_history_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger(std::string(SQLITE_HISTORY_LOGGER_NAME));
  return *instance;
}

}  // namespace vesk_memory::memory_maintenance
