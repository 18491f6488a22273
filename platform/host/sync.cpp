#include "host/sync.hpp"

#include <boost/asio/this_coro.hpp>

#include "host/cancellation.hpp"
#include "host/detail/wakeup.hpp"
#include "host/errors.hpp"

namespace host {

// ---- AsyncLock ---------------------------------------------------------------------------

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncLock::Guard::release() {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release();
}

AsyncLock::AsyncLock() = default;
AsyncLock::~AsyncLock() = default;

Task<AsyncLock::Guard> AsyncLock::acquire() {
  if (!locked_) {
    // release() hands the lock straight to a live waiter, so while it is free the list holds
    // only waiters destroyed with their loop.
    waiters_.clear();
    locked_ = true;
    co_return Guard(this);
  }
  co_await checkpoint();
  auto waiter = std::make_shared<detail::Wakeup>(co_await boost::asio::this_coro::executor);
  waiters_.push_back(waiter);
  // A notification means release() handed the lock to us: locked_ stayed true.
  if (co_await waiter->wait() == detail::WakeReason::notified) co_return Guard(this);
  detail::forget_waiter(waiters_, waiter.get());
  throw CancelledError();
}

void AsyncLock::release() {
  if (!locked_) throw RuntimeError("Lock is not acquired.");
  // Hand over to the first waiter still there; a waiter destroyed with its loop is skipped.
  while (!waiters_.empty()) {
    auto next = waiters_.front().lock();
    waiters_.pop_front();
    if (next) {
      next->notify();
      return;
    }
  }
  locked_ = false;
}

// ---- Event -------------------------------------------------------------------------------

Event::Event() = default;
Event::~Event() = default;

void Event::set() {
  if (set_) return;
  set_ = true;
  detail::notify_all(waiters_);
}

Task<void> Event::wait() {
  if (set_) co_return;
  co_await checkpoint();
  auto waiter = std::make_shared<detail::Wakeup>(co_await boost::asio::this_coro::executor);
  waiters_.push_back(waiter);
  if (co_await waiter->wait() == detail::WakeReason::notified) co_return;
  detail::forget_waiter(waiters_, waiter.get());
  throw CancelledError();
}

}  // namespace host
