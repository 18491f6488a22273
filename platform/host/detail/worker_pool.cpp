#include "host/detail/worker_pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "host/threads.hpp"

namespace host::detail {

namespace worker_pool_parking {

enum State : std::uint32_t { EMPTY = 0, NOTIFIED = 1, PARKED = 2 };

// Long enough to cover the caller's turn between two jobs (waking its loop and posting the
// next one), short enough that a wasted wait costs less than the sleep and wake-up it avoids.
constexpr std::chrono::microseconds SPIN_WINDOW{20};
// Spin when at least half of the recent jobs came within the window: below that, the waits
// wasted cost more than the wake-ups saved.
constexpr int CLOSE_SUCCESSION_SCALE = 256;
constexpr int SPIN_THRESHOLD = CLOSE_SUCCESSION_SCALE / 2;

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

int moving_average(int average, bool close) {
  return average - average / 4 + (close ? CLOSE_SUCCESSION_SCALE / 4 : 0);
}

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_one(std::atomic<std::uint32_t>& word) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace worker_pool_parking

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void WorkerPool::Parker::park(std::chrono::nanoseconds spin) noexcept {
  using namespace worker_pool_parking;
  if (spin > std::chrono::nanoseconds::zero()) {
    const auto until = std::chrono::steady_clock::now() + spin;
    do {
      for (int i = 0; i < 16; ++i) {
        if (state_.load(std::memory_order_relaxed) == NOTIFIED) {
          state_.store(EMPTY, std::memory_order_relaxed);
          std::atomic_thread_fence(std::memory_order_acquire);
          return;
        }
        cpu_relax();
      }
    } while (std::chrono::steady_clock::now() < until);
  }
  if (state_.exchange(PARKED, std::memory_order_acquire) == NOTIFIED) {
    state_.store(EMPTY, std::memory_order_relaxed);
    return;
  }
  // A wake-up may be spurious (or a signal): sleep again until the state says notified.
  for (;;) {
    futex_wait(state_, PARKED);
    std::uint32_t notified = NOTIFIED;
    if (state_.compare_exchange_strong(notified, EMPTY, std::memory_order_acquire)) return;
  }
}

void WorkerPool::Parker::unpark() noexcept {
  using namespace worker_pool_parking;
  if (state_.exchange(NOTIFIED, std::memory_order_release) == PARKED) futex_wake_one(state_);
}

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {
  threads_.reserve(max_threads_);  // starting a thread then never fails for want of a slot
}

WorkerPool::~WorkerPool() {
  stop();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    threads = std::move(threads_);
  }
  threads.clear();  // joins
}

void WorkerPool::post(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  if (!idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->handed.emplace(std::move(job));
    lock.unlock();
    worker->parker.unpark();
    return;
  }
  queued_.push_back(std::move(job));
  if (threads_.size() < max_threads_) {
    Worker& worker = workers_.emplace_back();
    try {
      threads_.push_back(start_named_thread("vesk-worker", [this, &worker] { run_worker(worker); }));
    } catch (...) {
      // Out of threads: the busy workers take the job later; with none, nobody ever would.
      workers_.pop_back();
      if (threads_.empty()) {
        Job lost = std::move(queued_.back());
        queued_.pop_back();
        lock.unlock();  // what the job captured goes outside the lock
        throw;
      }
    }
  }
}

void WorkerPool::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped = std::move(queued_);
    queued_.clear();
    // A job handed to a worker that has not woken yet is still a queued one.
    for (Worker& worker : workers_) {
      if (worker.handed) dropped.push_back(std::move(*worker.handed));
      worker.handed.reset();
      worker.parker.unpark();
    }
  }
  // Destroyed outside the lock: what a job captured may post again (and is dropped).
  dropped.clear();
}

void WorkerPool::run_worker(Worker& worker) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Job job;
    if (worker.handed) {
      job = std::move(*worker.handed);
      worker.handed.reset();
    } else if (!queued_.empty()) {
      job = std::move(queued_.front());
      queued_.pop_front();
    } else if (stopping_) {
      return;
    } else {
      idle_.push_back(&worker);
      lock.unlock();
      using namespace worker_pool_parking;
      const auto idle_since = std::chrono::steady_clock::now();
      worker.parker.park(worker.close_succession >= SPIN_THRESHOLD ? SPIN_WINDOW : std::chrono::microseconds(0));
      const bool close = std::chrono::steady_clock::now() - idle_since <= SPIN_WINDOW;
      worker.close_succession = moving_average(worker.close_succession, close);
      lock.lock();
      continue;
    }
    lock.unlock();
    job();
    job = nullptr;  // what the job captured goes before the worker counts as idle
    lock.lock();
  }
}

WorkerPool& worker_pool() {
  static WorkerPool pool(std::min<std::size_t>(32, std::max(1u, std::thread::hardware_concurrency()) + 4));
  return pool;
}

}  // namespace host::detail
