#include "host/detail/worker_pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "host/detail/spin_wait.hpp"
#include "host/threads.hpp"

namespace host::detail {

namespace worker_pool_parking {

enum State : std::uint32_t { EMPTY = 0, NOTIFIED = 1, PARKED = 2, NUDGED = 3 };

// Long enough to cover the caller's turn between two jobs (waking its loop, finishing the
// request and starting the next one: a search of a small store takes about a hundred
// microseconds), and spent only while jobs keep coming that close: a worker of a stream of
// searches then takes the next job awake, where a sleep and wake-up would cost the posting loop
// a system call of 8-10 us and the job 20-30 us more (bench/embedded_search_bench.cpp).
constexpr std::chrono::microseconds SPIN_WINDOW{150};
// Spin when at least half of the recent jobs came within the window: below that, most waits
// would be wasted.
constexpr int CLOSE_SUCCESSION_SCALE = 256;
constexpr int SPIN_THRESHOLD = CLOSE_SUCCESSION_SCALE / 2;
// How long a worker woken by expect_job() waits awake for the job: the caller's own work before
// the post (an engine read and the building of its rows: tens of microseconds), with room.
constexpr std::chrono::microseconds EXPECTED_JOB_WINDOW{150};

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

namespace worker_pool_parking {

// Waits awake for NOTIFIED for up to `spin`; true (state back to EMPTY) when it came.
bool spin_for_notice(std::atomic<std::uint32_t>& state, std::chrono::nanoseconds spin) noexcept {
  if (!spin_until([&state] { return state.load(std::memory_order_relaxed) == NOTIFIED; }, spin)) return false;
  state.store(EMPTY, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace worker_pool_parking

void WorkerPool::Parker::park(std::chrono::nanoseconds spin, std::chrono::nanoseconds nudged_spin) noexcept {
  using namespace worker_pool_parking;
  if (spin_for_notice(state_, spin)) return;
  for (;;) {
    // From EMPTY (or NUDGED, when a nudge came while awake: it is moot) to PARKED, unless
    // notified.
    std::uint32_t seen = state_.load(std::memory_order_relaxed);
    do {
      if (seen == NOTIFIED) {
        state_.store(EMPTY, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        return;
      }
    } while (!state_.compare_exchange_weak(seen, PARKED, std::memory_order_acquire));
    // A wake-up may be spurious (or a signal): sleep again until notified or nudged.
    for (;;) {
      futex_wait(state_, PARKED);
      seen = state_.load(std::memory_order_acquire);
      if (seen == NOTIFIED) {
        state_.store(EMPTY, std::memory_order_relaxed);
        return;
      }
      if (seen == NUDGED) break;
    }
    // Nudged: NUDGED -> EMPTY, so that an unpark() from here on is seen by the wait.
    std::uint32_t nudged = NUDGED;
    if (!state_.compare_exchange_strong(nudged, EMPTY, std::memory_order_acquire)) {
      state_.store(EMPTY, std::memory_order_relaxed);  // notified meanwhile
      return;
    }
    if (spin_for_notice(state_, nudged_spin)) return;
  }
}

void WorkerPool::Parker::nudge() noexcept {
  using namespace worker_pool_parking;
  std::uint32_t parked = PARKED;
  if (state_.compare_exchange_strong(parked, NUDGED, std::memory_order_release)) futex_wake_one(state_);
}

void WorkerPool::Parker::unpark() noexcept {
  using namespace worker_pool_parking;
  // From NUDGED the worker is already waking: it finds the notice.
  if (state_.exchange(NOTIFIED, std::memory_order_release) == PARKED) futex_wake_one(state_);
}

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {
  // Reserved whole, so that neither starting a thread nor a worker going idle can fail for
  // want of a slot: a worker that died going idle would leave its jobs queued for ever.
  threads_.reserve(max_threads_);
  idle_.reserve(max_threads_);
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
    try {
      Worker& worker = workers_.emplace_back();
      try {
        threads_.push_back(start_named_thread("vesk-worker", [this, &worker] { run_worker(worker); }));
      } catch (...) {
        workers_.pop_back();
        throw;
      }
    } catch (...) {
      // Out of threads or memory: the busy workers take the job later; with none, nobody ever
      // would, so the job goes back to the caller's error.
      if (threads_.empty()) {
        Job lost = std::move(queued_.back());
        queued_.pop_back();
        lock.unlock();  // what the job captured goes outside the lock
        throw;
      }
      thread_starts_absorbed_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void WorkerPool::expect_job() {
  std::lock_guard lock(mutex_);
  if (stopping_ || idle_.empty()) return;  // a busy pool takes the job when a worker frees
  idle_.back()->parker.nudge();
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
      worker.parker.park(worker.close_succession >= SPIN_THRESHOLD ? SPIN_WINDOW : std::chrono::microseconds(0),
                         EXPECTED_JOB_WINDOW);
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

WorkerPool& compute_pool() {
  static WorkerPool pool(std::min<std::size_t>(8, std::max(2u, std::thread::hardware_concurrency() / 2)));
  return pool;
}

}  // namespace host::detail
