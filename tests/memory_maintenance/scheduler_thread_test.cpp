// The scheduler's own thread: the first check at start, stopping idle and busy threads, the
// loop's close hooks at the end, and a thread that outlives every error of its runs.
#include "vesk_memory/memory_maintenance/scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/threads.hpp"
#include "memory_maintenance/scheduler_fixtures.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/loop_cleanup/loop_cleanup.hpp"

namespace vesk_memory::memory_maintenance {
namespace scheduler_thread_test {
namespace {

using namespace std::chrono_literals;
using detail::MemoryMaintenanceScheduler;
using scheduler_test::Counter;
using scheduler_test::default_slot;
using scheduler_test::eventually;
using scheduler_test::Gate;
using scheduler_test::RunnerScript;

const char* const KEY = "memory-maintenance:feedc0ffee00";

class MemoryMaintenanceSchedulerThread : public ::testing::Test {
 protected:
  // A scheduler whose clock reads the slot time; it checks again only when told to, so every
  // run a test sees is one it caused.
  std::unique_ptr<MemoryMaintenanceScheduler> scheduler(MemoryMaintenanceScheduler::Options options = {}) {
    if (!options.clock) options.clock = _clock;
    return std::make_unique<MemoryMaintenanceScheduler>(
        KEY, MemoryMaintenanceSettings::create({.retention_enabled = true}), _script->runner("fake"),
        std::move(options));
  }

  test_support::ScopedEnv _zone{{"TZ", "UTC"}};
  test_support::LogCapture _logs{"vesk_memory.memory_maintenance.scheduler"};
  std::shared_ptr<host::FixedClock> _clock = std::make_shared<host::FixedClock>(default_slot() + 1min);
  std::shared_ptr<RunnerScript> _script = std::make_shared<RunnerScript>();
};

TEST_F(MemoryMaintenanceSchedulerThread, StartedWithinTheWindowItRunsAtOnce) {
  std::string thread_name;
  _script->then([&thread_name]() -> host::Task<MemoryMaintenanceRunResult> {
    thread_name = host::current_thread_name();
    co_return MemoryMaintenanceRunResult::empty();
  });
  // An hour between checks: only the check made at start can run the slot in time.
  auto s = scheduler({.poll_interval = 1h});
  s->start();
  ASSERT_TRUE(_script->runs.wait_for_count(1));
  s->stop();
  ASSERT_TRUE(eventually([&] { return !s->is_alive(); }));
  EXPECT_EQ(thread_name, "memory-maintena");  // the first 15 bytes of "memory-maintenance-feedc0ffee00"
}

TEST_F(MemoryMaintenanceSchedulerThread, StopReturnsAtOnceForAThreadNeverStartedOrEnded) {
  // A stop that waited for a thread would wait an hour here.
  auto never_started = scheduler({.stop_timeout = 1h});
  never_started->stop();
  EXPECT_FALSE(never_started->is_alive());

  auto ended = scheduler({.poll_interval = 1h, .stop_timeout = 1h});
  ended->start();
  ASSERT_TRUE(_script->runs.wait_for_count(1));
  ended->stop();  // idle: the wait on the stop flag ends at once
  EXPECT_FALSE(ended->is_alive());
  ended->stop();
  EXPECT_THROW(ended->start(), host::RuntimeError);  // a stopped scheduler is never restarted
}

TEST_F(MemoryMaintenanceSchedulerThread, StopDuringARunReturnsAndTheThreadEndsAfterTheRun) {
  auto gate = std::make_shared<Gate>();
  _script->then_wait(gate);
  auto s = scheduler({.poll_interval = 1ms});
  s->start();
  ASSERT_TRUE(_script->runs.wait_for_count(1));

  s->stop();  // waits its second, then leaves the thread to its run
  EXPECT_TRUE(s->is_alive());
  gate->open();
  EXPECT_TRUE(eventually([&] { return !s->is_alive(); }));
  EXPECT_EQ(_script->runs.count(), 1);
}

TEST_F(MemoryMaintenanceSchedulerThread, AThreadLeftRunningOutlivesItsScheduler) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<Counter>();
  _script->then([gate, finished]() -> host::Task<MemoryMaintenanceRunResult> {
    auto wait = [gate] { gate->wait(); };
    co_await host::to_thread(std::move(wait));
    finished->add();
    co_return MemoryMaintenanceRunResult::empty();
  });
  auto s = scheduler({.stop_timeout = 0s});
  s->start();
  ASSERT_TRUE(_script->runs.wait_for_count(1));
  s.reset();  // stops, leaves the busy thread detached; never destroys a joinable thread
  gate->open();
  EXPECT_TRUE(finished->wait_for_count(1));
}

TEST_F(MemoryMaintenanceSchedulerThread, TheLoopsCloseHooksRunWhenTheThreadEnds) {
  auto cleaned = std::make_shared<Counter>();
  _script->then([cleaned]() -> host::Task<MemoryMaintenanceRunResult> {
    knowledge::register_loop_cleanup_callback(*host::current_loop(), [cleaned] { cleaned->add(); },
                                              vesk_core::LoggerManager().get_logger("scheduler_thread_test"));
    co_return MemoryMaintenanceRunResult::empty();
  });
  auto s = scheduler({.poll_interval = 1h});
  s->start();
  ASSERT_TRUE(_script->runs.wait_for_count(1));
  EXPECT_EQ(cleaned->count(), 0);  // not after the run: the loop serves every run
  s->stop();
  ASSERT_TRUE(eventually([&] { return !s->is_alive(); }));
  EXPECT_EQ(cleaned->count(), 1);
}

TEST_F(MemoryMaintenanceSchedulerThread, AnyErrorOfARunIsLoggedAndPollingGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* error_type;
  };
  const Case cases[] = {
      {"host error", [] { throw host::ValueError("bad"); }, "ValueError"},
      {"cancellation escaping the runner", [] { throw host::CancelledError(); }, "CancelledError"},
      {"foreign error", [] { throw std::runtime_error("boom"); }, "Exception"},
  };
  for (const Case& c : cases) {
    _logs.clear();
    _clock->set(default_slot());
    _script = std::make_shared<RunnerScript>();
    _script->then([raise = c.raise]() -> host::Task<MemoryMaintenanceRunResult> {
      raise();
      co_return MemoryMaintenanceRunResult::empty();
    });
    auto s = scheduler({.poll_interval = 1ms});
    s->start();
    ASSERT_TRUE(_script->runs.wait_for_count(1)) << c.name;
    _clock->advance(1min);  // the retry is due: only a thread still polling makes it
    ASSERT_TRUE(_script->runs.wait_for_count(2)) << c.name;
    EXPECT_TRUE(s->is_alive()) << c.name;
    s->stop();
    ASSERT_TRUE(eventually([&] { return !s->is_alive(); })) << c.name;
    EXPECT_EQ(_logs.texts(vesk_core::LogLevel::warning),
              std::vector<std::string>{std::string("memory_maintenance_scheduler_failed scheduler_key=") + KEY +
                                       " error_type=" + c.error_type})
        << c.name;
  }
}

}  // namespace
}  // namespace scheduler_thread_test
}  // namespace vesk_memory::memory_maintenance
