// ScanPool: a few threads that share the parts of a large scan with the thread that asks.
//
//   mem0::ScanPool pool(4);                        // nothing started yet
//   pool.run(parts, [&](std::size_t part) { ... });  // returns once every part ran
//
// The threads ("vesk-store-scan") start on the first run() that has parts to share, and are
// stopped and joined when the pool is destroyed. The caller runs parts too, claiming them one at
// a time with the pool's threads, so a run finishes even while every thread is busy with other
// runs, and several runs may go on at once from different threads.
// NOTE: thread-safe. `work` must not throw (a part that fails has nowhere to report to).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mem0 {

class ScanPool {
 public:
  // `threads`: how many threads share a run, the caller included (1: the caller alone).
  explicit ScanPool(unsigned threads);
  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  unsigned threads() const noexcept { return _threads; }

  // Runs work(0) .. work(parts - 1), each once, on the caller and the pool's threads.
  void run(std::size_t parts, const std::function<void(std::size_t)>& work);

 private:
  struct Run;
  void _start_locked();
  void _serve(std::stop_token stop);

  const unsigned _threads;
  std::mutex _mutex;
  std::condition_variable_any _ready;
  std::deque<std::shared_ptr<Run>> _waiting;  // guarded by _mutex
  // Last: the threads stop and join first when the pool is destroyed. Guarded by _mutex.
  std::vector<std::jthread> _workers;
};

}  // namespace mem0
