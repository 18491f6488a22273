/*
 * Suspends a coroutine on a timer and works out why it resumed from a flag, the timer's error code
 * and the task's cancellation state. notify() sets the flag before cancelling the timer, because
 * the error code alone cannot tell a notification from a cancelled task. The flag is never
 * cleared, so once notified, later waits do not suspend.
 */
#include "host/detail/wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace host::detail {

struct Wakeup::Timer {
  explicit Timer(const boost::asio::any_io_executor& executor) : timer(executor) {}
  boost::asio::steady_timer timer;
};

Wakeup::Wakeup(const boost::asio::any_io_executor& executor)
    : timer_(std::make_unique<Timer>(executor)) {}

Wakeup::~Wakeup() = default;

void Wakeup::notify() {
  if (notified_) return;
  notified_ = true;
  timer_->timer.cancel();
}

Task<WakeReason> Wakeup::wait(std::optional<TimePoint> deadline) {
  namespace this_coro = boost::asio::this_coro;
  // A request that arrived while the task was busy elsewhere is delivered here.
  auto state = co_await this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    co_await this_coro::reset_cancellation_state();
    co_return WakeReason::cancelled;
  }
  if (notified_) co_return WakeReason::notified;

  // Without a deadline the largest time point stands for never. Setting the expiry anew also
  // rearms the timer after an earlier timed_out.
  timer_->timer.expires_at(deadline.value_or(TimePoint::max()));
  auto [ec] = co_await timer_->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Checked before ec: a notify() that comes after the timer expired, but before this coroutine
  // resumes, leaves ec clear and still counts as notified.
  if (notified_) co_return WakeReason::notified;
  if (!ec) co_return WakeReason::timed_out;
  // The only other way the wait ends is a cancellation of the awaiting task.
  co_await this_coro::reset_cancellation_state();
  co_return WakeReason::cancelled;
}

void notify_all(std::vector<std::weak_ptr<Wakeup>>& waiters) {
  auto woken = std::move(waiters);
  waiters.clear();
  for (auto& weak : woken)
    if (auto waiter = weak.lock()) waiter->notify();
}

}  // namespace host::detail
