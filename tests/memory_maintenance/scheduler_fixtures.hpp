// Shared pieces of the scheduler tests: times in the local zone, scripted runners, and the
// cross-thread flags and gates the thread tests wait on (never a sleep).
//
//   auto script = std::make_shared<RunnerScript>();
//   script->then_fail();                          // first run raises ValueError, later ones are clean
//   MemoryMaintenanceRunner runner = script->runner("fake");
//   ASSERT_TRUE(script->runs.wait_for_count(1));  // the thread ran it
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <utility>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/time.hpp"
#include "vesk_memory/memory_maintenance/run_result.hpp"
#include "vesk_memory/memory_maintenance/scheduler.hpp"

namespace scheduler_test {

using namespace std::chrono_literals;
using vesk_memory::memory_maintenance::MemoryMaintenanceRunner;
using vesk_memory::memory_maintenance::MemoryMaintenanceRunResult;

// How long a test waits for another thread before it fails instead of hanging.
inline constexpr auto DEADLINE = 60s;

// A wall-clock reading in the local zone (TZ) as a UTC instant.
inline host::UtcTime local(int year, unsigned month, unsigned day, int hour, int minute,
                           std::chrono::microseconds extra = {}) {
  const std::chrono::local_days date{std::chrono::year{year} / month / day};
  return host::local_to_utc(date + std::chrono::hours(hour) + std::chrono::minutes(minute) + extra);
}

// 2026-12-12 is a Saturday: the default slot is that day at 01:00 local time.
inline host::UtcTime default_slot() { return local(2026, 12, 12, 1, 0); }

// A count other threads raise and a test waits on.
class Counter {
 public:
  void add() {
    {
      std::lock_guard lock(_mutex);
      ++_count;
    }
    _changed.notify_all();
  }
  int count() const {
    std::lock_guard lock(_mutex);
    return _count;
  }
  // Whether the count reached `target` before the deadline.
  bool wait_for_count(int target) const {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, DEADLINE, [&] { return _count >= target; });
  }

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  int _count = 0;
};

// Closed until open(); wait() blocks the calling thread until then.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(_mutex);
      _open = true;
    }
    _changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _open; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _open = false;
};

// Polls `done` until it holds or the deadline passes; returns its last answer.
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A runner whose runs follow a script: each run takes the next step, and runs past the
// script's end are clean. Every run is counted when it begins.
class RunnerScript : public std::enable_shared_from_this<RunnerScript> {
 public:
  using Step = std::function<host::Task<MemoryMaintenanceRunResult>()>;

  RunnerScript& then(Step step) {
    std::lock_guard lock(_mutex);
    _steps.push_back(std::move(step));
    return *this;
  }
  RunnerScript& then_partial() {
    return then([]() -> host::Task<MemoryMaintenanceRunResult> {
      co_return MemoryMaintenanceRunResult({.dedupe_error = "ValueError"});
    });
  }
  RunnerScript& then_fail() {
    return then([]() -> host::Task<MemoryMaintenanceRunResult> {
      throw host::ValueError("run failed");
      co_return MemoryMaintenanceRunResult::empty();
    });
  }
  // Blocks the run (on a worker thread) until `gate` opens.
  RunnerScript& then_wait(std::shared_ptr<Gate> gate) {
    return then([gate]() -> host::Task<MemoryMaintenanceRunResult> {
      auto wait = [gate] { gate->wait(); };
      co_await host::to_thread(std::move(wait));
      co_return MemoryMaintenanceRunResult::empty();
    });
  }

  MemoryMaintenanceRunner runner(std::string name) {
    return {.name = std::move(name), .fn = [self = shared_from_this()] { return self->_next(); }};
  }

  Counter runs;

 private:
  host::Task<MemoryMaintenanceRunResult> _next() {
    const Step* step = nullptr;
    {
      std::lock_guard lock(_mutex);
      if (_taken < _steps.size()) step = &_steps[_taken++];
    }
    runs.add();
    // The step stays in the script: a coroutine lambda's captures live in its closure.
    if (step) return (*step)();
    return []() -> host::Task<MemoryMaintenanceRunResult> { co_return MemoryMaintenanceRunResult::empty(); }();
  }

  std::mutex _mutex;
  std::deque<Step> _steps;  // push_back keeps references to earlier steps valid
  std::size_t _taken = 0;
};

}  // namespace scheduler_test
