#include "host/async.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/cancellation.hpp"
#include "host/detail/guarded.hpp"
#include "host/detail/prepared_post.hpp"
#include "host/detail/spin_wait.hpp"
#include "host/detail/wakeup.hpp"
#include "host/detail/worker_pool.hpp"
#include "host/errors.hpp"
#include "host/no_destructor.hpp"

namespace host {

namespace detail {

void throw_no_running_loop() { throw RuntimeError("no running event loop"); }

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration delay) {
  using TimePoint = std::chrono::steady_clock::time_point;
  auto now = std::chrono::steady_clock::now();
  if (delay <= std::chrono::steady_clock::duration::zero()) return now;  // already due
  if (delay > TimePoint::max() - now) return TimePoint::max();
  return now + delay;
}

Task<void> sleep_for(std::chrono::steady_clock::duration delay) {
  auto executor = co_await boost::asio::this_coro::executor;
  Wakeup wakeup(executor);
  if (co_await wakeup.wait(deadline_after(delay)) == WakeReason::cancelled) throw CancelledError();
}

namespace {

// How long the loop waits awake for a job it awaits: a short job (parsing a page of rows: tens
// of microseconds) and the worker's post back, which then cost no sleep and wake-up of the loop
// (20-30 us here, and a system call of the worker's). A longer job wastes the window once, every
// time: skipping the wait after recent misses made a loop that mixes short and long jobs sleep
// through its short ones (bench/embedded_search_bench.cpp, BM_EmbeddedRoad).
constexpr std::chrono::microseconds AWAKE_WAIT_FOR_JOB_END{60};

// Run on the loop's thread behind the handlers that were due when the job was posted: waits
// awake, for up to AWAKE_WAIT_FOR_JOB_END, for the job to post its end back. A loop asleep in its
// reactor costs a wake-up when the worker posts; awake, the end is the next handler it runs.
// Other work posted meanwhile waits at most the window.
void wait_awake_for_job_end(const std::atomic<bool>& posted_back) {
  spin_until([&posted_back] { return posted_back.load(std::memory_order_acquire); }, AWAKE_WAIT_FOR_JOB_END);
}

// The loop's side of one job on the worker pool: the job's end is sent on it and the awaiting
// task receives it. A channel rather than a Wakeup: it needs no timer, so a hand-off arms and
// cancels none (each would cost system calls on the loop's thread).
using JobEnded = boost::asio::experimental::channel<void(boost::system::error_code)>;

// The stop request of the job the current worker thread runs.
thread_local std::stop_token t_job_stop;

// `job` run with `stop` as the thread's current_job_stop_token().
void run_with_stop(const std::function<void()>& job, std::stop_token stop) {
  std::stop_token outer = std::exchange(t_job_stop, std::move(stop));
  job();
  t_job_stop = std::move(outer);
}

}  // namespace

}  // namespace detail

std::stop_token current_job_stop_token() noexcept { return detail::t_job_stop; }

namespace detail {

namespace {

Task<void> run_in_pool(WorkerPool& pool, std::function<void()> job) {
  co_await checkpoint();
  auto executor = co_await boost::asio::this_coro::executor;
  auto ended = std::make_shared<JobEnded>(executor, 1);
  std::stop_source stop;

  // The job only holds a weak reference to the waiter: a cancelled waiter is gone when the
  // job ends, and a job must never keep io objects of a loop that may already be destroyed.
  std::function<void()> resume = [weak = std::weak_ptr<JobEnded>(ended)] {
    if (auto waiter = weak.lock()) waiter->try_send(boost::system::error_code());
  };
  EventLoop* loop = current_loop();
  if (loop != nullptr && loop->executor() == executor) {
    auto posted_back = std::make_shared<std::atomic<bool>>(false);
    // Prepared here, where running out of memory raises to this task: the worker's post back
    // cannot fail, so a job that ran always resumes its waiter.
    auto prepared_resume = std::make_shared<PreparedPost>(std::move(resume));
    pool.post([job = std::move(job), stop = stop.get_token(), prepared_resume, shared = shared_of(*loop),
                        posted_back]() mutable {
      run_with_stop(job, std::move(stop));
      // Release the call and what it captured before the loop resumes, not concurrently.
      job = nullptr;
      post_if_alive(shared, std::move(*prepared_resume));
      posted_back->store(true, std::memory_order_release);
    });
    // Behind the handlers already due: the loop waits awake for a short job's end only once it
    // has nothing else to run.
    boost::asio::post(executor, [posted_back = std::move(posted_back)] { wait_awake_for_job_end(*posted_back); });
  } else {
    // Running on a bare io_context, which its owner keeps alive for the call. The job counts as
    // the context's work until its post back has returned: otherwise the context's run() could
    // return, and its owner destroy it, while the post still signals it.
    boost::asio::any_io_executor tracked =
        boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    pool.post([job = std::move(job), stop = stop.get_token(), resume = std::move(resume),
                        tracked = std::move(tracked)]() mutable {
      run_with_stop(job, std::move(stop));
      job = nullptr;
      boost::asio::post(tracked, std::move(resume));
      tracked = boost::asio::any_io_executor();
    });
  }

  // The job's end wins over a cancellation that arrives at the same time: the request then
  // stays pending for the task's next primitive.
  auto [ec] = co_await ended->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!ec) co_return;
  // The job runs on to its end; it may stop waiting now.
  stop.request_stop();
  co_await raise_cancelled();
}

}  // namespace

Task<void> run_blocking(std::function<void()> job) { return run_in_pool(worker_pool(), std::move(job)); }

Task<void> run_computing(std::function<void()> job) { return run_in_pool(compute_pool(), std::move(job)); }

namespace {

// Starts a gathered child with its completion bound to the loop's executor (see gather_all).
struct SpawnOnLoop {
  boost::asio::any_io_executor executor;

  template <class Handler>
  void operator()(Handler&& handler, Task<void> body) const {
    boost::asio::co_spawn(executor, std::move(body), boost::asio::bind_executor(executor, std::forward<Handler>(handler)));
  }
};

}  // namespace

Task<void> gather_all(std::vector<Task<void>> children) {
  namespace this_coro = boost::asio::this_coro;
  co_await checkpoint();
  if (children.empty()) co_return;

  auto executor = co_await this_coro::executor;
  // Each child's completion is bound to the loop's executor, not left to Asio's system executor,
  // which ends the process (std::terminate) when a completion raises: the group's last one
  // allocates its result vectors, so running out of memory there now raises from the loop's run
  // to its caller instead.
  const auto spawn = [&executor](Task<void> child) {
    return boost::asio::async_initiate<const boost::asio::deferred_t&, void(std::exception_ptr)>(
        SpawnOnLoop{executor}, boost::asio::deferred, guarded(std::move(child)));
  };
  using Op = decltype(spawn(Task<void>()));
  std::vector<Op> ops;
  ops.reserve(children.size());
  for (auto& child : children) ops.push_back(spawn(std::move(child)));

  // wait_for_all: a failing child never cancels its siblings (operator&& would).
  auto [order, errors] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(boost::asio::experimental::wait_for_all(),
                                         boost::asio::use_awaitable);

  // Our own cancellation was passed on to every child; report it as such.
  auto state = co_await this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_await raise_cancelled();

  for (std::size_t index : order)
    if (errors[index]) std::rethrow_exception(translate_cancellation(errors[index]));
}

Task<void> wait_until_done(std::shared_ptr<TaskCore> task, std::chrono::steady_clock::time_point deadline) {
  auto joined = co_await task->join(TaskCore::JoinMode::propagate_cancel, deadline);
  if (joined.finished) co_return;

  task->cancel();
  joined = co_await task->join(TaskCore::JoinMode::propagate_cancel);
  if (!joined.awaiter_cancelled && task->cancelled()) {
    TimeoutError timeout;
    timeout.set_cause(task->error());
    throw timeout;
  }
}

}  // namespace detail

namespace {

struct DetachedJobs {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};

DetachedJobs& detached_jobs() {
  static NoDestructor<DetachedJobs> jobs;
  return *jobs;
}

}  // namespace

void expect_to_thread() { detail::worker_pool().expect_job(); }

void run_detached_in_thread(std::function<void()> job) {
  DetachedJobs& jobs = detached_jobs();
  {
    std::lock_guard lock(jobs.mutex);
    ++jobs.running;
  }
  const auto job_ended = [&jobs] {
    std::lock_guard lock(jobs.mutex);
    if (--jobs.running == 0) jobs.ended.notify_all();
  };
  try {
    detail::worker_pool().post([job = std::move(job), job_ended] {
      try {
        job();
      } catch (...) {
        // Nobody waits for this job; it reports its own failures.
      }
      job_ended();
    });
  } catch (...) {
    // Never posted (out of memory or threads): it must not count as running, or
    // wait_for_detached_jobs() would wait for it for ever.
    job_ended();
    throw;
  }
}

void wait_for_detached_jobs() {
  DetachedJobs& jobs = detached_jobs();
  std::unique_lock lock(jobs.mutex);
  jobs.ended.wait(lock, [&] { return jobs.running == 0; });
}

Task<void> gather(std::vector<Task<void>> tasks) {
  co_await detail::gather_all(std::move(tasks));
}

}  // namespace host
