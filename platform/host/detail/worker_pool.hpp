// Internal to platform/host; do not include directly.
//
// WorkerPool: the threads that run blocking calls.
//
//   WorkerPool pool(4);
//   pool.post([] { read_the_file(); });
//
// A job goes to the worker that went idle last: its stack, caches and allocator arena are
// still warm, and a steady stream of hand-offs keeps one or two threads busy instead of waking
// every thread in turn. A thread starts only when every worker is busy, up to `max_threads`.
// A worker whose recent jobs came in close succession waits awake (up to 150 microseconds)
// before it sleeps: the next job of such a run then costs no wake-up at all. A caller that
// knows a job is coming can say so first (expect_job): the worker that will take it wakes
// then, while the caller still works, instead of after the post.
// Jobs wait in a queue, first in first out, while every worker is busy.
//
// NOTE: thread-safe. A job must not throw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace host::detail {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  explicit WorkerPool(std::size_t max_threads);
  // stop(), then waits for every running job to end and joins the threads.
  // REQUIRES: not called from one of the pool's jobs.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker; after stop(), drops it.
  void post(Job job);

  // Wakes the idle worker that the next post() hands its job to, if it sleeps, to wait awake
  // for that job for up to EXPECTED_JOB_WINDOW: the wake-up then overlaps the caller's own work
  // before the post. Costs that worker's wait when no job comes.
  void expect_job();

  // Drops the queued jobs and every job posted from now on; the running ones finish. Does not
  // wait for them.
  void stop();

  std::size_t max_threads() const noexcept { return max_threads_; }

  // How many posts found every worker busy and could not start a thread (out of threads or
  // memory) while others ran: their jobs waited for a busy worker instead of failing.
  std::uint64_t thread_starts_absorbed() const noexcept { return thread_starts_absorbed_.load(std::memory_order_relaxed); }

 private:
  // Where an idle worker sleeps. A futex word of its own, not a condition variable on the
  // pool's mutex: waking from one reacquires the mutex as contended, which costs the woken
  // worker another system call on every job.
  class Parker {
   public:
    // Sleeps until unpark(), after waiting awake for up to `spin`; returns at once when an
    // unpark() came first. A nudge() while it sleeps makes it wait awake again, for up to
    // `nudged_spin`, before it sleeps on.
    void park(std::chrono::nanoseconds spin, std::chrono::nanoseconds nudged_spin) noexcept;
    void unpark() noexcept;
    // Wakes a sleeping parker without a job; nothing when it is awake or notified.
    void nudge() noexcept;

   private:
    std::atomic<std::uint32_t> state_{0};
  };

  struct Worker {
    Parker parker;
    std::optional<Job> handed;  // guarded by mutex_
    // How often, lately, the next job came within the spin window: a moving average scaled to
    // 0..CLOSE_SUCCESSION_SCALE. The worker's own thread only.
    int close_succession = 0;
  };

  void run_worker(Worker& worker);

  // Set at construction.
  const std::size_t max_threads_;

  std::mutex mutex_;
  bool stopping_ = false;                  // guarded by mutex_
  std::deque<Job> queued_;                 // guarded by mutex_
  std::vector<Worker*> idle_;              // guarded by mutex_; the last one went idle last
  std::deque<Worker> workers_;             // guarded by mutex_; stable addresses
  std::vector<std::jthread> threads_;      // guarded by mutex_
  std::atomic<std::uint64_t> thread_starts_absorbed_{0};
};

// The process-wide pool of min(32, cores + 4) threads, sized like asyncio's default executor.
// Stopped and joined at exit: jobs already running finish first, queued ones are dropped.
WorkerPool& worker_pool();
// The process-wide pool of min(8, max(2, cores / 2)) threads for computation that waits on
// nothing (host::to_compute_thread); stopped and joined at exit like worker_pool().
WorkerPool& compute_pool();

}  // namespace host::detail
