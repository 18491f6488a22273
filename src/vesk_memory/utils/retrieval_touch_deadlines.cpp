#include "vesk_memory/utils/retrieval_touch_deadlines.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "host/errors.hpp"
#include "host/no_destructor.hpp"
#include "host/threads.hpp"

namespace vesk_memory::utils {

namespace {

class RetrievalTouchDeadlineThread {
 public:
  bool arm(std::chrono::steady_clock::time_point deadline, std::function<void()> callback) {
    std::unique_lock lock(_mutex);
    _due.emplace(deadline, std::move(callback));
    if (_running) {
      _changed.notify_one();
      return true;
    }
    // Detached: it ends once nothing is due, and touches nothing after it cleared _running under
    // the lock but that lock, which lives as long as the process. A thread left unjoined at its
    // end would count as leaked.
    try {
      host::start_named_thread("vesk-touch-late", [this] { serve(); }).detach();
    } catch (const host::ThreadStartError&) {
      _due.clear();
      return false;
    }
    _running = true;
    return true;
  }

 private:
  void serve() {
    std::unique_lock lock(_mutex);
    while (!_due.empty()) {
      const auto first = _due.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        _changed.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> callback = std::move(first->second);
      _due.erase(first);
      lock.unlock();
      try {
        callback();
      } catch (...) {
        // The callbacks log their own failures; nothing else may end the thread.
      }
      lock.lock();
    }
    _running = false;
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> _due;  // guarded by _mutex
  bool _running = false;                                                             // guarded by _mutex
};

}  // namespace

bool arm_retrieval_touch_deadline(std::chrono::steady_clock::time_point deadline, std::function<void()> callback) {
  // Never destroyed: a deadline may still be due while the process exits.
  static host::NoDestructor<RetrievalTouchDeadlineThread> instance;
  return instance->arm(deadline, std::move(callback));
}

}  // namespace vesk_memory::utils
