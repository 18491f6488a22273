// The logger every part of the SQLite history maintenance writes to.
#pragma once

#include "vesk_core/logging.hpp"

namespace vesk_memory::memory_maintenance {

vesk_core::Logger& sqlite_history_logger();

}  // namespace vesk_memory::memory_maintenance
