// The maintenance header alone gives the job, its run result and its settings; this file
// includes nothing else of the library.
#include "vesk_memory/memory_maintenance/memory_maintenance.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(MemoryMaintenanceHeader, DeclaresTheJobItsResultAndItsSettings) {
  using namespace vesk_memory::memory_maintenance;
  static_assert(std::is_constructible_v<MemoryMaintenanceJob, MemoryMaintenanceJob::Options>);
  static_assert(sizeof(MemoryMaintenanceRunResult) > 0);
  static_assert(std::is_copy_constructible_v<MemoryMaintenanceSettings>);
}

}  // namespace
