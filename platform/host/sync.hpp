// asyncio's synchronisation primitives for tasks on one loop: AsyncLock and Event.
//
//   host::AsyncLock lock;
//   { auto guard = co_await lock.acquire();  ...  }   // released when the guard goes
//   host::Event ready;  co_await ready.wait();  /* elsewhere: */ ready.set();
//
// NOTE: like asyncio's, these are for tasks of one loop and are not thread-safe. They must
// outlive every task that waits on them or holds a guard.
#pragma once

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "host/task.hpp"

namespace host {

namespace detail {
class Wakeup;
}

// A mutual-exclusion lock for tasks. Waiters get the lock in the order they asked for it; a
// release hands it straight to the first waiter, so no later caller can overtake.
class AsyncLock {
 public:
  // Holds the lock; releases it when destroyed (or at release()).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    // Releases now; later calls and the destructor do nothing.
    void release();
    bool owns_lock() const noexcept { return lock_ != nullptr; }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock();
  ~AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the lock (without suspending when it is free and nobody waits). A waiter that is
  // cancelled leaves the queue with CancelledError; one already handed the lock keeps it.
  Task<Guard> acquire();
  bool locked() const noexcept { return locked_; }

 private:
  void release();

  // Loop thread only.
  bool locked_ = false;
  // Weak: each waiter's frame owns its Wakeup (a lock may outlive the loop).
  std::deque<std::weak_ptr<detail::Wakeup>> waiters_;
};

// A flag tasks can wait for. set() wakes every waiter; a waiter woken by set() returns even if
// clear() follows before it resumes.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void clear() noexcept { set_ = false; }
  bool is_set() const noexcept { return set_; }
  // Returns at once when set; otherwise waits for set(). Raises CancelledError when cancelled.
  Task<void> wait();

 private:
  // Loop thread only.
  bool set_ = false;
  // Weak: each waiter's frame owns its Wakeup (an event may outlive the loop).
  std::vector<std::weak_ptr<detail::Wakeup>> waiters_;
};

}  // namespace host
