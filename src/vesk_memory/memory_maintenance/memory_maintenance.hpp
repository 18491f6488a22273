// vesk_memory::memory_maintenance: the public entry of scheduled vector-memory maintenance,
// MemoryMaintenanceJob, MemoryMaintenanceRunResult and MemoryMaintenanceSettings.
//
//   #include "vesk_memory/memory_maintenance/memory_maintenance.hpp"
//   auto settings = vesk_memory::memory_maintenance::MemoryMaintenanceSettings::from_env();
//
// The scheduler and its runtime are internal: the memory manager registers them.
#pragma once

#include "vesk_memory/memory_maintenance/job.hpp"
#include "vesk_memory/memory_maintenance/run_result.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"
