// run_task: drives one task to completion on a fresh host::EventLoop, then closes the loop.
//
//   TEST(Thing, Works) { EXPECT_EQ(run_task(thing.compute()), 42); }
//
// The loop is closed on every path (after a value or an error), so close hooks run in tests
// as they would in the program; an error of the task wins over one raised by close().
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "host/event_loop.hpp"
#include "host/task.hpp"

namespace test_support {

namespace detail {

// Closes `loop`; with an `error` from the task, rethrows it instead of any error of close().
inline void close_after(host::EventLoop& loop, const std::exception_ptr& error) {
  if (error) {
    try { loop.close(); } catch (...) {}
    std::rethrow_exception(error);
  }
  loop.close();
}

}  // namespace detail

template <class T>
T run_task(host::Task<T> task) {
  host::EventLoop loop;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    try {
      loop.run_until_complete(std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
    detail::close_after(loop, error);
  } else {
    std::optional<T> value;
    try {
      value.emplace(loop.run_until_complete(std::move(task)));
    } catch (...) {
      error = std::current_exception();
    }
    detail::close_after(loop, error);
    return std::move(*value);
  }
}

}  // namespace test_support
