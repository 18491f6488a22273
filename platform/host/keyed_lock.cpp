#include "host/keyed_lock.hpp"

#include <algorithm>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/cancellation.hpp"
#include "host/detail/prepared_post.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"

namespace host {

namespace {

// The waiting task's side of a hand-over: a channel rather than a Wakeup, as it is sent on from
// another thread through a post to the waiter's own loop.
using Granted = boost::asio::experimental::channel<void(boost::system::error_code)>;

// Resumes the waiter of `channel` on its loop; false when that loop is gone. The channel is
// held weakly: a waiter that left is simply not found.
std::function<bool()> wake_on(const boost::asio::any_io_executor& executor, const std::shared_ptr<Granted>& channel) {
  std::function<void()> resume = [weak = std::weak_ptr<Granted>(channel)] {
    if (auto waiter = weak.lock()) waiter->try_send(boost::system::error_code());
  };
  EventLoop* loop = current_loop();
  if (loop != nullptr && loop->executor() == executor) {
    // Prepared now: the hand-over runs in a releasing guard's destructor, where a post that
    // ran out of memory could neither raise nor leave the waiter waiting.
    auto prepared = std::make_shared<detail::PreparedPost>(std::move(resume));
    return [shared = detail::shared_of(*loop), prepared] { return detail::post_if_alive(shared, std::move(*prepared)); };
  }
  // A bare io_context: its owner keeps it alive while its tasks wait.
  if (const auto* bare = executor.target<boost::asio::io_context::executor_type>()) {
    auto prepared = std::make_shared<detail::PreparedPost>(std::move(resume));
    return [context = &bare->context(), prepared] {
      prepared->post(*context);
      return true;
    };
  }
  return [executor, resume] {
    boost::asio::post(executor, resume);
    return true;
  };
}

}  // namespace

struct KeyedLock::Waiter {
  std::function<bool()> wake;
  bool granted = false;  // guarded by the lock's mutex_
};

// A waiter in a key's queue until it settles: when the waiting task leaves otherwise (cancelled,
// or destroyed with its loop) the key it was handed goes on, or it leaves the queue.
class KeyedLock::PendingWait {
 public:
  PendingWait(KeyedLock& lock, const std::string& key, std::shared_ptr<Waiter> waiter)
      : lock_(lock), key_(key), waiter_(std::move(waiter)) {}
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;
  ~PendingWait() {
    if (settled_) return;
    std::lock_guard guard(lock_.mutex_);
    if (waiter_->granted) {
      lock_._hand_over(key_);
      return;
    }
    const auto found = lock_.entries_.find(key_);
    if (found == lock_.entries_.end()) return;
    std::erase(found->second.waiters, waiter_);
  }
  void settle() noexcept { settled_ = true; }

 private:
  KeyedLock& lock_;
  // A copy: a frame destroyed with its loop may outlive the caller's key.
  const std::string key_;
  std::shared_ptr<Waiter> waiter_;
  bool settled_ = false;
};

KeyedLock::Guard& KeyedLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
    keys_ = std::move(other.keys_);
  }
  return *this;
}

void KeyedLock::Guard::release() noexcept {
  KeyedLock* lock = std::exchange(lock_, nullptr);
  if (lock == nullptr) return;
  for (auto key = keys_.rbegin(); key != keys_.rend(); ++key) lock->_release_one(*key);
  keys_.clear();
}

KeyedLock::KeyedLock() = default;
KeyedLock::~KeyedLock() = default;

Task<KeyedLock::Guard> KeyedLock::acquire(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Guard held(this, {});
  held.keys_.reserve(keys.size());
  for (std::string& key : keys) {
    co_await _acquire_one(key);
    held.keys_.push_back(std::move(key));
  }
  co_return held;
}

Task<void> KeyedLock::_acquire_one(const std::string& key) {
  co_await checkpoint();
  const auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Granted> channel;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard guard(mutex_);
    Entry& entry = entries_[key];
    if (!entry.held) {
      entry.held = true;
      co_return;
    }
    channel = std::make_shared<Granted>(executor, 1);
    waiter->wake = wake_on(executor, channel);
    entry.waiters.push_back(waiter);
  }
  PendingWait pending(*this, key, waiter);
  // A hand-over wins over a cancellation that arrives at the same time.
  auto [ec] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!ec) {
    pending.settle();
    co_return;
  }
  throw CancelledError();
}

void KeyedLock::_release_one(const std::string& key) noexcept {
  std::lock_guard guard(mutex_);
  _hand_over(key);
}

void KeyedLock::_hand_over(const std::string& key) noexcept {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return;
  Entry& entry = found->second;
  while (!entry.waiters.empty()) {
    std::shared_ptr<Waiter> next = std::move(entry.waiters.front());
    entry.waiters.pop_front();
    next->granted = true;
    if (next->wake()) return;
    // Its loop is gone, and the waiter with it.
    next->granted = false;
  }
  entries_.erase(found);
}

std::size_t KeyedLock::busy_keys() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

std::size_t KeyedLock::waiters(const std::string& key) const {
  std::lock_guard guard(mutex_);
  const auto found = entries_.find(key);
  return found == entries_.end() ? 0 : found->second.waiters.size();
}

}  // namespace host
