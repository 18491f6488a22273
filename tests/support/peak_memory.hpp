// PeakMemory: how far the process's resident memory rose while some code ran, from Linux's
// high-water mark of resident memory (VmHWM), which writing "5" to /proc/self/clear_refs resets.
//
//   test_support::PeakMemory peak;                   // resets the mark now
//   run_task(client.list_memories(args));
//   EXPECT_LT(peak.growth_bytes(), test_support::PeakMemory::ceiling(128 << 20));
//
// The whole process counts: threads of stand-in servers too, so a stand-in's big answer is best
// made before the mark is reset.
#pragma once

#include <cstdint>

namespace test_support {

class PeakMemory {
 public:
  // Gives the allocator's free memory back to the system, then resets the high-water mark to
  // the resident memory now. Throws std::runtime_error when the system cannot (no /proc).
  PeakMemory();

  // The highest resident memory since construction, less what was resident then.
  std::uint64_t growth_bytes() const;

  // `bytes` as a ceiling for this build: under AddressSanitizer, which keeps freed blocks in a
  // quarantine of 256 MiB and pads live ones, three times as much plus the quarantine.
  static std::uint64_t ceiling(std::uint64_t bytes);

 private:
  std::uint64_t _start;
};

}  // namespace test_support
