// The maintenance runtime's one logger, "vesk_memory.memory_maintenance.runtime": every line of
// a scheduled run (lease, clean-up, retry replay, SQLite history phase) goes through it.
#pragma once

#include "vesk_core/logging.hpp"

namespace vesk_memory::memory_maintenance {

vesk_core::Logger& runtime_logger();

}  // namespace vesk_memory::memory_maintenance
