// Internal to platform/host; do not include directly.
//
// Wakeup: the one place where a host primitive suspends. One coroutine waits, code on the
// same loop calls notify(). Built on a steady_timer that never expires on its own (or expires
// at a deadline), so Asio's per-operation cancellation reaches the waiter.
//
// NOTE: single loop, not thread-safe; notify() from another thread must be posted first.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>  // std::erase_if for the lists of waiters
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "host/task.hpp"

namespace host::detail {

enum class WakeReason { notified, timed_out, cancelled };

class Wakeup {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Wakeup(const boost::asio::any_io_executor& executor);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Wakes the waiter now, or the next wait() at once. Idempotent.
  void notify();
  bool notified() const noexcept { return notified_; }

  // Suspends until notify(), the deadline, or a cancellation of the awaiting task. A
  // notification wins over a cancellation that arrives at the same time; that request then
  // stays pending. A cancellation that is reported here has been consumed.
  // May be awaited again after timed_out or cancelled.
  Task<WakeReason> wait(std::optional<TimePoint> deadline = std::nullopt);

 private:
  struct Timer;
  std::unique_ptr<Timer> timer_;
  bool notified_ = false;
};

// Waiter lists hold weak references: each waiter's frame owns its Wakeup, so no timer
// outlives the loop it belongs to.

// Drops `waiter`, and every waiter whose frame is gone, from `waiters`.
template <class List>
void forget_waiter(List& waiters, const Wakeup* waiter) {
  std::erase_if(waiters, [waiter](const std::weak_ptr<Wakeup>& weak) {
    auto locked = weak.lock();
    return !locked || locked.get() == waiter;
  });
}

// Empties `waiters` and notifies every waiter still there.
void notify_all(std::vector<std::weak_ptr<Wakeup>>& waiters);

}  // namespace host::detail
