// The per-target maintenance scheduler: one named thread with its own event loop that checks
// every 30 seconds whether the weekly slot is due and then runs the target's runner.
//
//   detail::MemoryMaintenanceScheduler scheduler("memory-maintenance:ab12...", settings,
//                                                {.name = "vector_store", .fn = run_once});
//   scheduler.start();   // the first check happens at once
//   scheduler.stop();    // waits at most 1 s for the thread
//
// A slot completes at most once, when a run returns a result without failures. A run starts
// only within 15 minutes after the slot time; one that raised or reported failures is tried
// again at the first check at least one minute after the previous attempt began, while those
// 15 minutes last. Each run is limited to one hour.
//
// The registry (scheduler_registry.hpp) creates, shares and stops schedulers; this header is
// for it and for tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "host/clock.hpp"
#include "host/event_loop.hpp"
#include "host/task.hpp"
#include "vesk_memory/memory_maintenance/run_result.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"

namespace vesk_memory::memory_maintenance {

// The maintenance work of one target: a name for log lines and the operation of one run.
// NOTE: the scheduler calls `fn` on the copy it keeps for its whole life, so a coroutine
// lambda may keep its state in its captures.
struct MemoryMaintenanceRunner {
  std::string name;
  std::function<host::Task<MemoryMaintenanceRunResult>()> fn;
};

// A readable name of `runner` for log lines: its name, or "function" when it has none.
std::string _describe_runner(const MemoryMaintenanceRunner& runner);

// "memory-maintenance-" and the first 12 characters of the key's part after its last ":" (the
// whole key when it has none): "a:b:c" gives "memory-maintenance-c".
// NOTE: Linux keeps only the first 15 bytes of a thread's name ("memory-maintena").
std::string _build_scheduler_thread_name(std::string_view scheduler_key);

namespace detail {

inline constexpr std::chrono::duration<double> SCHEDULER_POLL_INTERVAL_SEC{30.0};
inline constexpr std::chrono::duration<double> SCHEDULER_RUN_TIMEOUT_SEC{3600.0};
inline constexpr std::chrono::minutes SCHEDULER_MISSED_RUN_GRACE{15};
inline constexpr std::chrono::minutes SCHEDULER_RETRY_INTERVAL{1};
inline constexpr std::string_view SCHEDULER_THREAD_NAME_PREFIX = "memory-maintenance";
inline constexpr std::size_t SCHEDULER_THREAD_NAME_DIGEST_LENGTH = 12;
// How long stop() waits for the thread before leaving it to finish on its own.
inline constexpr std::chrono::duration<double> SCHEDULER_STOP_TIMEOUT_SEC{1.0};

// What a scheduler reads besides its settings; the defaults are the production values.
struct MemoryMaintenanceSchedulerOptions {
  // Where the thread reads "now"; the system clock when null.
  std::shared_ptr<const host::Clock> clock;
  std::chrono::duration<double> poll_interval = SCHEDULER_POLL_INTERVAL_SEC;
  std::chrono::duration<double> run_timeout = SCHEDULER_RUN_TIMEOUT_SEC;
  std::chrono::duration<double> stop_timeout = SCHEDULER_STOP_TIMEOUT_SEC;
  // Test seam: called by start() before the thread is created; an error it raises fails the
  // start as a refused thread creation does.
  std::function<void()> before_thread_start;
};

// Owns one background loop for one configured maintenance target.
class MemoryMaintenanceScheduler {
 public:
  using Options = MemoryMaintenanceSchedulerOptions;

  // Starts nothing.
  MemoryMaintenanceScheduler(std::string scheduler_key, MemoryMaintenanceSettings settings,
                             MemoryMaintenanceRunner runner, Options options = {});
  // Stops the thread if it was started (see stop()); a running thread is left to end alone.
  ~MemoryMaintenanceScheduler();
  MemoryMaintenanceScheduler(const MemoryMaintenanceScheduler&) = delete;
  MemoryMaintenanceScheduler& operator=(const MemoryMaintenanceScheduler&) = delete;

  // Starts the thread. Throws RuntimeError "scheduler thread already started" on a second
  // call, and RuntimeError with the system's text when no thread can be created.
  void start();

  // Asks the thread to end, then waits at most 1 s for it; returns either way, leaving a
  // thread busy in a run to end after that run. Returns at once when the thread never started
  // or has ended. Any thread but the scheduler's own may call it, any number of times.
  void stop();

  // One due check and, when due, one run on `loop` (the thread's own loop when it calls).
  // `current_time` stands for the clock's reading. Returns whether the runner ran, with or
  // without failures. Throws what the runner throws, and TimeoutError when the run limit
  // passes (the run is cancelled).
  // REQUIRES: not called while the scheduler's thread runs (the slot state is unguarded).
  bool run_due_cycle(host::EventLoop& loop, std::optional<host::UtcTime> current_time = std::nullopt);

  // Whether the thread was started and has not ended yet.
  bool is_alive() const;
  bool stop_requested() const;

  const std::string& scheduler_key() const;
  const MemoryMaintenanceSettings& settings() const;
  const MemoryMaintenanceRunner& runner() const;
  // The thread's stated name (the system keeps its first 15 bytes).
  const std::string& thread_name() const;

  struct State;

 private:
  // Shared with the thread, so a thread left running outlives this object safely.
  std::shared_ptr<State> _state;
  // Guards _thread: start() and concurrent stop() calls.
  mutable std::mutex _thread_lock;
  std::jthread _thread;
};

}  // namespace detail
}  // namespace vesk_memory::memory_maintenance
