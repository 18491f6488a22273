#include "vesk_memory/memory_maintenance/scheduler.hpp"

#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/threads.hpp"
#include "host/time.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

vesk_core::Logger& scheduler_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.scheduler");
  return *instance;
}

// The slot's local wall time to the minute: one weekly slot, one token.
std::string format_run_token(host::LocalTime slot) {
  const auto day = std::chrono::floor<std::chrono::days>(slot);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{slot - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()));
  return text;
}

std::chrono::steady_clock::duration to_wait(std::chrono::duration<double> delay) {
  // A wait far beyond any test or poll interval is capped rather than overflowed.
  constexpr std::chrono::duration<double> LONGEST{std::chrono::hours(24 * 365 * 100)};
  if (delay > LONGEST) delay = LONGEST;
  if (delay < std::chrono::duration<double>::zero()) delay = std::chrono::duration<double>::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
}

}  // namespace

std::string _describe_runner(const MemoryMaintenanceRunner& runner) {
  return runner.name.empty() ? "function" : runner.name;
}

std::string _build_scheduler_thread_name(std::string_view scheduler_key) {
  const std::size_t colon = scheduler_key.rfind(':');
  std::string_view tail = colon == std::string_view::npos ? scheduler_key : scheduler_key.substr(colon + 1);
  tail = tail.substr(0, detail::SCHEDULER_THREAD_NAME_DIGEST_LENGTH);
  return std::string(detail::SCHEDULER_THREAD_NAME_PREFIX) + "-" + std::string(tail);
}

namespace detail {

struct MemoryMaintenanceScheduler::State {
  State(std::string key, MemoryMaintenanceSettings settings_, MemoryMaintenanceRunner runner_, Options options_)
      : scheduler_key(std::move(key)),
        settings(std::move(settings_)),
        runner(std::move(runner_)),
        options(std::move(options_)),
        thread_name(_build_scheduler_thread_name(scheduler_key)) {}

  const host::Clock& clock() const { return options.clock ? *options.clock : host::system_clock(); }

  bool is_stop_requested() const {
    std::lock_guard lock(mutex);
    return stop_requested;
  }

  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stop_requested = true;
    }
    changed.notify_all();
  }

  // Returns early when a stop is requested: an idle scheduler stops at once.
  void wait_for_stop(std::chrono::duration<double> delay) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, to_wait(delay), [this] { return stop_requested; });
  }

  bool wait_for_end(std::chrono::duration<double> delay) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, to_wait(delay), [this] { return ended; });
  }

  void mark_ended() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }

  bool was_recently_attempted(const std::string& run_token, host::UtcTime current_time) const {
    if (last_attempt_token != run_token || !last_attempt_at) return false;
    return current_time - *last_attempt_at < SCHEDULER_RETRY_INTERVAL;
  }

  bool run_due_cycle(host::EventLoop& loop, std::optional<host::UtcTime> current_time) {
    const host::UtcTime now = current_time.value_or(clock().now());
    const std::optional<host::LocalDateTime> scheduled_at = settings.scheduled_run_at(now);
    if (!scheduled_at) return false;
    // The slot carries the offset of `now`, so wall times subtract as instants do.
    if (host::to_local(now).time - scheduled_at->time > SCHEDULER_MISSED_RUN_GRACE) return false;
    const std::string run_token = format_run_token(scheduled_at->time);
    if (completed_run_token == run_token || was_recently_attempted(run_token, now)) return false;

    // Recorded before the run, so a run that raises is still spaced from the next attempt.
    last_attempt_token = run_token;
    last_attempt_at = now;
    const MemoryMaintenanceRunResult result =
        loop.run_until_complete(host::wait_for(runner.fn(), options.run_timeout));
    if (result.has_failures()) {
      scheduler_logger().warning("memory_maintenance_run_partial run_token=%s", run_token);
      return true;
    }
    completed_run_token = run_token;
    return true;
  }

  // The thread's body. Nothing but a stop request ends it: a thread that died on an error
  // would end maintenance of its target for the rest of the process.
  void run_forever() {
    struct EndMark {
      State& state;
      ~EndMark() { state.mark_ended(); }
    } end_mark{*this};

    std::optional<host::EventLoop> loop;
    try {
      loop.emplace();
    } catch (...) {
      log_failure(std::current_exception());
      return;
    }
    try {
      // Closed on every path: the close hooks that components installed during runs release
      // what they hold, also when an error ends the thread.
      host::run_then_close(*loop, [&] {
        while (!is_stop_requested()) {
          try {
            run_due_cycle(*loop, std::nullopt);
          } catch (...) {
            // Cancellations and foreign errors too: the slot stays open and polling goes on.
            log_failure(std::current_exception());
          }
          wait_for_stop(options.poll_interval);
        }
      });
    } catch (...) {
      log_failure(std::current_exception());
    }
  }

  // Called from the thread's error handlers, so it never throws: out of memory for the line's
  // text, the line is dropped and the thread polls on.
  void log_failure(const std::exception_ptr& error) const noexcept {
    try {
      scheduler_logger().warning("memory_maintenance_scheduler_failed scheduler_key=%s error_type=%s", scheduler_key,
                                 clients::error_type_name(error));
    } catch (...) {
    }
  }

  // Set at construction.
  const std::string scheduler_key;
  const MemoryMaintenanceSettings settings;
  const MemoryMaintenanceRunner runner;
  const Options options;
  const std::string thread_name;

  // Guarded by `mutex`; `changed` signals each change.
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false;
  bool started = false;
  bool ended = false;

  // Read and written by the due check only (the thread's, or a test's before any start).
  std::optional<std::string> completed_run_token;
  std::optional<std::string> last_attempt_token;
  std::optional<host::UtcTime> last_attempt_at;
};

MemoryMaintenanceScheduler::MemoryMaintenanceScheduler(std::string scheduler_key, MemoryMaintenanceSettings settings,
                                                       MemoryMaintenanceRunner runner, Options options)
    : _state(std::make_shared<State>(std::move(scheduler_key), std::move(settings), std::move(runner),
                                     std::move(options))) {}

MemoryMaintenanceScheduler::~MemoryMaintenanceScheduler() {
  // A joinable std::thread must never be destroyed: stop() joins or detaches it.
  stop();
}

void MemoryMaintenanceScheduler::start() {
  std::lock_guard thread_lock(_thread_lock);
  {
    std::lock_guard lock(_state->mutex);
    if (_state->started) throw host::RuntimeError("scheduler thread already started");
  }
  if (_state->options.before_thread_start) _state->options.before_thread_start();
  _thread = host::start_named_thread(_state->thread_name, [state = _state] { state->run_forever(); });
  std::lock_guard lock(_state->mutex);
  _state->started = true;
}

void MemoryMaintenanceScheduler::stop() {
  _state->request_stop();
  std::lock_guard thread_lock(_thread_lock);
  if (!_thread.joinable()) return;
  if (_thread.get_id() == std::this_thread::get_id()) {
    _thread.detach();  // the thread cannot join itself; it ends at its next check
    return;
  }
  if (_state->wait_for_end(_state->options.stop_timeout)) {
    _thread.join();  // it has ended: the join returns at once
  } else {
    _thread.detach();  // busy in a run: it ends after that run, on its own
  }
}

bool MemoryMaintenanceScheduler::run_due_cycle(host::EventLoop& loop, std::optional<host::UtcTime> current_time) {
  assert(!is_alive());  // the slot state belongs to the thread while it runs
  return _state->run_due_cycle(loop, current_time);
}

bool MemoryMaintenanceScheduler::is_alive() const {
  std::lock_guard lock(_state->mutex);
  return _state->started && !_state->ended;
}

bool MemoryMaintenanceScheduler::stop_requested() const { return _state->is_stop_requested(); }

const std::string& MemoryMaintenanceScheduler::scheduler_key() const { return _state->scheduler_key; }
const MemoryMaintenanceSettings& MemoryMaintenanceScheduler::settings() const { return _state->settings; }
const MemoryMaintenanceRunner& MemoryMaintenanceScheduler::runner() const { return _state->runner; }
const std::string& MemoryMaintenanceScheduler::thread_name() const { return _state->thread_name; }

}  // namespace detail
}  // namespace vesk_memory::memory_maintenance
