// Maintenance settings: the default retention period.
//
//   int days = DEFAULT_MEMORY_RETENTION_DAYS;   // 90
#pragma once

namespace vesk_memory::memory_maintenance {

// Days a memory row may go without being retrieved before retention deletes it.
inline constexpr int DEFAULT_MEMORY_RETENTION_DAYS = 90;

}  // namespace vesk_memory::memory_maintenance
