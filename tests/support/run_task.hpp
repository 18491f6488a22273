// run_task: drives one task to completion on a fresh host::EventLoop, then closes the loop.
//
//   TEST(Thing, Works) { EXPECT_EQ(run_task(thing.compute()), 42); }
//
// The loop is closed on every path (after a value or an error), so close hooks run in tests
// as they would in the program; an error of the task wins over one raised by close().
#pragma once

#include <utility>

#include "host/event_loop.hpp"
#include "host/task.hpp"

namespace test_support {

template <class T>
T run_task(host::Task<T> task) {
  host::EventLoop loop;
  return host::run_then_close(loop, [&]() -> T { return loop.run_until_complete(std::move(task)); });
}

}  // namespace test_support
