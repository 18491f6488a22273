#include "mem0/vector_stores/scan_pool.hpp"

#include <algorithm>
#include <atomic>

#include "host/threads.hpp"

namespace mem0 {

// One run's parts: claimed by whoever comes first, counted when done.
struct ScanPool::Run {
  Run(std::size_t parts, const std::function<void(std::size_t)>& work) : parts(parts), work(work) {}

  // Runs parts until none is left unclaimed.
  void help() {
    for (;;) {
      const std::size_t part = next.fetch_add(1, std::memory_order_relaxed);
      if (part >= parts) return;
      work(part);
      std::lock_guard lock(mutex);
      if (++done == parts) all_done.notify_one();
    }
  }

  const std::size_t parts;
  // Called only for a part claimed here: a thread that takes the run after every part was
  // claimed never touches it, so it may be gone by then.
  const std::function<void(std::size_t)>& work;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;  // guarded by mutex
};

ScanPool::ScanPool(unsigned threads) : _threads(threads == 0 ? 1 : threads) {}

ScanPool::~ScanPool() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(_mutex);
    workers.swap(_workers);
    for (std::jthread& worker : workers) worker.request_stop();
  }
  _ready.notify_all();
  // The jthreads join here.
}

void ScanPool::_start_locked() {
  if (!_workers.empty()) return;
  for (unsigned i = 1; i < _threads; ++i) {
    _workers.push_back(host::start_named_thread("vesk-store-scan", [this](std::stop_token stop) { _serve(stop); }));
  }
}

void ScanPool::run(std::size_t parts, const std::function<void(std::size_t)>& work) {
  if (parts == 0) return;
  auto job = std::make_shared<Run>(parts, work);
  if (parts > 1 && _threads > 1) {
    const std::size_t helpers = std::min<std::size_t>(parts - 1, _threads - 1);
    {
      std::lock_guard lock(_mutex);
      _start_locked();
      for (std::size_t i = 0; i < helpers; ++i) _waiting.push_back(job);
    }
    if (helpers == 1) {
      _ready.notify_one();
    } else {
      _ready.notify_all();
    }
  }
  job->help();
  std::unique_lock lock(job->mutex);
  job->all_done.wait(lock, [&] { return job->done == job->parts; });
}

void ScanPool::_serve(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Run> job;
    {
      std::unique_lock lock(_mutex);
      if (!_ready.wait(lock, stop, [&] { return !_waiting.empty(); })) return;
      job = std::move(_waiting.front());
      _waiting.pop_front();
    }
    job->help();
  }
}

}  // namespace mem0
