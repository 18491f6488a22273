// BusyWorkers: holds every worker of the process-wide pool in a detached job until release(),
// so a to_thread() call made meanwhile stays queued.
//
//   test_support::BusyWorkers busy;
//   ...                // every to_thread() call started here waits in the queue
//   busy.release();    // the queued calls run
//
// The constructor returns once every worker holds one of its jobs; release() (or the
// destructor) returns once they have all ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "host/async.hpp"
#include "host/detail/worker_pool.hpp"

namespace test_support {

class BusyWorkers {
 public:
  BusyWorkers() {
    const std::size_t count = host::detail::worker_pool().max_threads();
    for (std::size_t i = 0; i < count; ++i) {
      host::run_detached_in_thread([this] {
        std::unique_lock lock(mutex_);
        ++busy_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      });
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return busy_ == count; });
  }
  ~BusyWorkers() { release(); }
  BusyWorkers(const BusyWorkers&) = delete;
  BusyWorkers& operator=(const BusyWorkers&) = delete;

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }
    host::wait_for_detached_jobs();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t busy_ = 0;
  bool released_ = false;
};

}  // namespace test_support
