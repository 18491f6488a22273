// Allocation failure on demand: this test binary replaces the global operator new and delete
// (allocation_failure.cpp), so a test can count the allocations of an operation, on every
// thread, and then make exactly one of them fail the way an exhausted heap does: a throwing
// new raises std::bad_alloc, a nothrow new answers null.
//
//   oom_test::start_counting();
//   run(operation);
//   const std::uint64_t allocations = oom_test::stop_counting();
//   oom_test::fail_allocation(17);            // the 17th allocation from here fails, once
//   run(operation);
//   const oom_test::Injection injection = oom_test::disarm();
//
// Everything else goes to malloc and free, so AddressSanitizer still checks every block.
//
// One allocation is spared: the JSON library's destructor takes memory for a work list while
// it destroys a non-empty object or array, and ends the process (std::terminate) when that
// fails. The library offers no way around it, so a chosen allocation that comes from there
// succeeds and the next one fails instead; Injection counts how often. Its initializer-list
// constructor leaks the map it was filling when that runs out of memory: LeakSanitizer is told
// to pass over that leak in this binary (allocation_failure.cpp).
// NOTE: one counting or armed window at a time in the process.
#pragma once

#include <cstdint>

namespace oom_test {

// Counts the allocations of every thread from now on.
void start_counting();
// Stops counting; the allocations since start_counting().
std::uint64_t stop_counting();

// The `nth` allocation from now (1 is the next one), on whichever thread, fails; the ones
// after it succeed again.
void fail_allocation(std::uint64_t nth);

struct Injection {
  // Whether the chosen allocation came before disarm().
  bool fired = false;
  // Whether it came on the thread that armed it (else on a worker, loop or other thread).
  bool on_arming_thread = false;
  // How often the chosen allocation came from the JSON destructor and passed on to the next.
  std::uint64_t spared_json_destructors = 0;
};

// Ends the armed window; what happened in it.
Injection disarm();

}  // namespace oom_test
