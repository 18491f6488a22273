// ends_cancelled: awaits a task and tells whether it ended with CancelledError.
//
//   handle.cancel();
//   EXPECT_TRUE(co_await test_support::ends_cancelled(handle));
//   EXPECT_TRUE(co_await test_support::ends_cancelled(host::wait_for(handle.wait(), 10s)));
//
// Any other error of the task reaches the caller, so a failure is never taken for a
// cancellation; the task's value, when it has one, is dropped.
#pragma once

#include <utility>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "host/task_handle.hpp"

namespace test_support {

template <class T>
host::Task<bool> ends_cancelled(host::Task<T> waiting) {
  try {
    (void)co_await std::move(waiting);
  } catch (const host::CancelledError&) {
    co_return true;
  }
  co_return false;
}

template <class T>
host::Task<bool> ends_cancelled(host::TaskHandle<T> task) {
  return ends_cancelled(task.wait());
}

}  // namespace test_support
