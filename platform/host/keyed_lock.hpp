// KeyedLock: mutual exclusion per key for tasks on any event loop and any thread.
//
//   host::KeyedLock locks;
//   {
//     host::KeyedLock::Guard held = co_await locks.acquire({"store-1/m7"});
//     ...   // no other holder of "store-1/m7", in whichever loop or thread it runs
//   }       // released here, handed to the first waiter
//   auto both = co_await locks.acquire({"store-1/m9", "store-1/m2"});   // several keys at once
//
// Waiters of one key get it in the order they asked; a release hands it straight to the first
// waiter, which resumes on its own loop (a release never runs a waiter's code itself). Several
// keys are taken one at a time in sorted order, so callers asking overlapping sets never wait
// on each other in a circle. A key neither held nor waited for costs nothing.
//
// NOTE: thread-safe, unlike AsyncLock (one loop only). A waiter that is cancelled leaves the
// queue with CancelledError; one already handed the key gives it on. A guard may be released
// or dropped on any thread. The lock must outlive its guards and waiters.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/task.hpp"

namespace host {

class KeyedLock {
 public:
  // Holds keys of one lock; releases them when destroyed (or at release()).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), keys_(std::move(other.keys_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    // Releases every key now; later calls and the destructor do nothing.
    void release() noexcept;
    bool owns_lock() const noexcept { return lock_ != nullptr; }
    const std::vector<std::string>& keys() const noexcept { return keys_; }

   private:
    friend class KeyedLock;
    Guard(KeyedLock* lock, std::vector<std::string> keys) : lock_(lock), keys_(std::move(keys)) {}
    KeyedLock* lock_ = nullptr;
    std::vector<std::string> keys_;  // sorted, without repeats
  };

  KeyedLock();
  ~KeyedLock();
  KeyedLock(const KeyedLock&) = delete;
  KeyedLock& operator=(const KeyedLock&) = delete;

  // Waits for every key (repeats count once), without suspending for a free key. Raises
  // CancelledError when cancelled, holding none of them then.
  Task<Guard> acquire(std::vector<std::string> keys);

  // Keys held or waited for right now.
  std::size_t busy_keys() const;
  // Tasks waiting for `key` right now (its holder not counted).
  std::size_t waiters(const std::string& key) const;

 private:
  struct Waiter;
  struct Entry {
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };
  class PendingWait;

  Task<void> _acquire_one(const std::string& key);
  void _release_one(const std::string& key) noexcept;
  // Hands `key` to its first waiter whose loop can still run it, else frees it.
  // REQUIRES: mutex_ held and the key held.
  void _hand_over(const std::string& key) noexcept;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
};

}  // namespace host
