// settle: lets every ready task of the running loop take a step.
//
//   auto task = host::create_task(worker());
//   co_await test_support::settle();  // the worker has begun and is waiting on what it awaits
//
// Several turns of the loop, as a task started now begins on the next turn.
//
// BACKGROUND_WORK_DEADLINE: a generous bound on waiting for background work, never a
// measurement; one name for every test file (unity batches join their file-local names).
#pragma once

#include <chrono>

#include "host/async.hpp"
#include "host/task.hpp"

namespace test_support {

inline constexpr std::chrono::seconds BACKGROUND_WORK_DEADLINE{10};

inline host::Task<void> settle() {
  for (int i = 0; i < 5; ++i) co_await host::sleep(std::chrono::milliseconds(0));
}

}  // namespace test_support
