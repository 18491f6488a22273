// Internal to platform/host; do not include directly.
//
// spin_until: waits awake, without a system call, until `done()` holds or `window` has passed.
// For hand-offs between threads that usually end sooner than a sleep and wake-up would cost.
//
//   if (spin_until([&] { return flag.load(std::memory_order_acquire); }, std::chrono::microseconds(60)))
//     ...  // seen within the window
//
// A window of zero or less returns false at once, without asking `done`.
#pragma once

#include <chrono>

namespace host::detail {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <class Done>
bool spin_until(Done done, std::chrono::nanoseconds window) {
  if (window <= std::chrono::nanoseconds::zero()) return false;
  const auto until = std::chrono::steady_clock::now() + window;
  do {
    // A few probes between clock reads: reading the clock costs more than a probe.
    for (int i = 0; i < 16; ++i) {
      if (done()) return true;
      cpu_relax();
    }
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace host::detail
