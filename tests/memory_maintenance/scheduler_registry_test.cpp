// The process-wide scheduler registry: skips, first registration wins, owner counts, start
// failures, shutdown, the exit hook, stops outside the lock, dead threads replaced, and a
// process that exits while a scheduler is busy.
#include "vesk_memory/memory_maintenance/scheduler_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/sync.hpp"
#include "memory_maintenance/scheduler_fixtures.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace vesk_memory::memory_maintenance {
namespace scheduler_registry_test {
namespace {

using namespace std::chrono_literals;
using detail::MemoryMaintenanceScheduler;
using scheduler_test::default_slot;
using scheduler_test::eventually;
using scheduler_test::Gate;
using scheduler_test::RunnerScript;
using test_support::LogLine;
using vesk_core::LogLevel;
using Outcome = MemoryMaintenanceSchedulerOutcome;

const std::string KEY = "memory-maintenance:aaaa";
const std::string OTHER_KEY = "sqlite-history:/tmp/history.db";

// Retention is switched on whatever the caller passed, and the other fields keep their values. So
// enabled({.cron_day = "sun"}) differs from enabled() in the day alone.
MemoryMaintenanceSettings enabled(MemoryMaintenanceSettings::Fields fields = {}) {
  fields.retention_enabled = true;
  return MemoryMaintenanceSettings::create(std::move(fields));
}

// Each test talks to the one process-wide registry through ensure() and release(), then checks the
// returned outcome, the captured log lines and the scheduler that the registry holds. Time stands
// still unless a test moves _clock, while the scheduler threads poll in real time and notice the
// move. Since the registry outlives a test, both ends of the fixture set its state.
class MemoryMaintenanceSchedulerRegistry : public ::testing::Test {
 protected:
  // The body runs after the member initializers, so _clock exists when use_options() hands it on.
  MemoryMaintenanceSchedulerRegistry() { use_options({}); }

  ~MemoryMaintenanceSchedulerRegistry() override {
    // Stopping comes first, while the script, the clock and the log capture are still alive:
    // members are destroyed only after this body. Clearing the options afterwards keeps this
    // test's clock from reaching schedulers that are built later.
    _shutdown_all_memory_maintenance_schedulers();
    detail::set_registry_scheduler_options(std::nullopt);
  }

  // Options for the schedulers built from now on, reading this test's clock (on a Wednesday,
  // outside the slot, unless a test moves it).
  void use_options(MemoryMaintenanceScheduler::Options options) {
    // The clock is replaced even if the caller set one, so a test steers time through _clock
    // alone.
    options.clock = _clock;
    // An interval left at the default becomes 5ms, so that a moved clock is noticed quickly. The
    // test is by value: passing the default explicitly gives 5ms too.
    if (options.poll_interval == detail::SCHEDULER_POLL_INTERVAL_SEC) options.poll_interval = 5ms;
    detail::set_registry_scheduler_options(std::move(options));
  }

  // Adds one owner for the key on success. The script must be owned by a shared_ptr, because
  // runner() calls shared_from_this(); the runner then keeps the script alive for as long as a
  // scheduler holds it.
  Outcome ensure(const std::optional<std::string>& key, MemoryMaintenanceSettings settings,
                 const std::shared_ptr<RunnerScript>& script, const std::string& runner_name = "fake") {
    return ensure_memory_maintenance_scheduler(
        {.scheduler_key = key, .settings = std::move(settings), .runner = script->runner(runner_name)});
  }

  // True only when this call removed the last owner. False means either that owners remain or that
  // the key is not registered.
  bool release(const std::optional<std::string>& key) {
    return release_memory_maintenance_scheduler({.scheduler_key = key});
  }

  // Must stay above _clock: members are initialized in declaration order, and default_slot()
  // converts local time using TZ. The other way round, the clock would start from the machine's
  // own zone.
  test_support::ScopedEnv _zone{{"TZ", "UTC"}};
  test_support::LogCapture _logs{"vesk_memory.memory_maintenance.scheduler"};
  // Three days before Saturday 2026-12-12 01:00 is Wednesday 2026-12-09 01:00, so a scheduler
  // started on this reading has no run due.
  std::shared_ptr<host::FixedClock> _clock = std::make_shared<host::FixedClock>(default_slot() - 3 * 24h);
  std::shared_ptr<RunnerScript> _script = std::make_shared<RunnerScript>();
};

TEST_F(MemoryMaintenanceSchedulerRegistry, SkipsDisabledSettingsBeforeAMissingKey) {
  struct Case {
    const char* name;
    bool enabled;
    std::optional<std::string> key;
    const char* line;
  };
  // The first row breaks both conditions and expects reason=disabled, which pins the order of the
  // checks. The last row shows that an empty key counts as a missing one.
  const Case cases[] = {
      {"disabled, no key", false, std::nullopt, "memory_maintenance_scheduler_skipped reason=disabled"},
      {"disabled, with key", false, KEY, "memory_maintenance_scheduler_skipped reason=disabled"},
      {"no key", true, std::nullopt, "memory_maintenance_scheduler_skipped reason=unsupported_client"},
      {"empty key", true, "", "memory_maintenance_scheduler_skipped reason=unsupported_client"},
  };
  // The log is cleared for each row, because the comparison demands exactly one line per call.
  for (const Case& c : cases) {
    _logs.clear();
    const auto settings = c.enabled ? enabled() : MemoryMaintenanceSettings();
    EXPECT_EQ(ensure(c.key, settings, _script), Outcome::skipped) << c.name;
    EXPECT_EQ(_logs.level_lines(), (std::vector<LogLine>{{LogLevel::debug, c.line}})) << c.name;
  }
  // The second row used this very key, so an entry left behind by a skipped call would show up
  // here.
  EXPECT_EQ(detail::registered_scheduler(KEY), nullptr);
  EXPECT_FALSE(release(KEY));
}

TEST_F(MemoryMaintenanceSchedulerRegistry, TheFirstRegistrationWinsAndLaterOwnersShareIt) {
  const auto first_settings = enabled();
  const auto other_settings = enabled({.dedupe_enabled = true, .cron_day = "mon"});
  auto other_script = std::make_shared<RunnerScript>();

  EXPECT_EQ(ensure(KEY, first_settings, _script, "first_runner"), Outcome::registered);
  EXPECT_EQ(ensure(KEY, other_settings, other_script, "second_runner"), Outcome::reused);
  // The clock reads Wednesday 01:00 (UTC): Saturday's slot is 72 hours ahead, said at info level
  // (a start is no fault). The second
  // registration's settings take no effect, said at the default level; the same settings again
  // say nothing more.
  EXPECT_EQ(ensure(KEY, first_settings, other_script, "third_runner"), Outcome::reused);
  // The calls log two, three and two lines. The second differs in settings and runner and so adds
  // the warning; the third differs only in its runner, which is told at debug level and raises no
  // warning.
  EXPECT_EQ(_logs.level_lines(),
            (std::vector<LogLine>{
                {LogLevel::info, "memory_maintenance_scheduler_registered scheduler_key=" + KEY + " ref_count=1"},
                {LogLevel::info, "memory_maintenance_scheduler_started scheduler_key=" + KEY +
                                     " next_run_at=2026-12-12T01:00:00+00:00 hours_ahead=72"},
                {LogLevel::debug, "memory_maintenance_scheduler_reused scheduler_key=" + KEY + " ref_count=2"},
                {LogLevel::debug, "memory_maintenance_scheduler_reuse_ignored_input scheduler_key=" + KEY +
                                      " active_settings=" + first_settings.to_string() +
                                      " incoming_settings=" + other_settings.to_string() +
                                      " active_runner=first_runner incoming_runner=second_runner"},
                {LogLevel::warning, "memory_maintenance_scheduler_settings_ignored scheduler_key=" + KEY +
                                        " active_settings=" + first_settings.to_string() +
                                        " ignored_settings=" + other_settings.to_string() +
                                        " cause=a scheduler already maintains this store with the first "
                                        "registration's settings; this registration shares it and its own settings "
                                        "take no effect"},
                {LogLevel::debug, "memory_maintenance_scheduler_reused scheduler_key=" + KEY + " ref_count=3"},
                {LogLevel::debug, "memory_maintenance_scheduler_reuse_ignored_input scheduler_key=" + KEY +
                                      " active_settings=" + first_settings.to_string() +
                                      " incoming_settings=" + first_settings.to_string() +
                                      " active_runner=first_runner incoming_runner=third_runner"},
            }));

  // The running thread keeps the first settings and runner: at Saturday's slot only it runs.
  const auto scheduler = detail::registered_scheduler(KEY);
  ASSERT_NE(scheduler, nullptr);
  EXPECT_EQ(scheduler->settings(), first_settings);
  _clock->set(default_slot());
  EXPECT_TRUE(_script->runs.wait_for_count(1));
  // Read once the first script's run has begun, so the slot has already been acted on when the
  // other script is found unused.
  EXPECT_EQ(other_script->runs.count(), 0);
}

// A slot passed today beyond the grace (set minutes in the past) leaves the first run a week
// away: said at the default level. Within the grace the run comes now, said at info level.
TEST_F(MemoryMaintenanceSchedulerRegistry, AStartPastTodaysSlotSaysTheFirstRunIsAWeekAway) {
  struct Case {
    const char* name;
    host::UtcTime now;
    LogLine line;
  };
  // Hours are cut, not rounded: from 01:20 to the next Saturday 01:00 is 167h40m, from 01:05 it is
  // 167h55m, and both rows say 167. The grace ends somewhere between the two rows.
  const Case cases[] = {
      {"20 minutes past the slot", default_slot() + 20min,
       {LogLevel::warning, "memory_maintenance_scheduler_slot_passed scheduler_key=" + KEY +
                               " slot=2026-12-12T01:00:00+00:00 minutes_since=20 next_run_at=2026-12-19T01:00:00+00:00 "
                               "hours_ahead=167 cause=this week's slot passed before the scheduler started, so its "
                               "first run is a week away"}},
      {"5 minutes past the slot", default_slot() + 5min,
       {LogLevel::info, "memory_maintenance_scheduler_started scheduler_key=" + KEY +
                            " next_run_at=2026-12-19T01:00:00+00:00 hours_ahead=167"}},
  };
  for (const Case& c : cases) {
    // Without this the second row would find the key registered and get Outcome::reused. The clock
    // is then set before ensure(), because the start reads it to choose its line.
    _shutdown_all_memory_maintenance_schedulers();
    _clock->set(c.now);
    _logs.clear();
    EXPECT_EQ(ensure(KEY, enabled(), _script), Outcome::registered) << c.name;
    std::vector<LogLine> told;
    for (const LogLine& line : _logs.level_lines()) {
      // The prefix ends in "s" to keep both started and slot_passed while dropping the registered
      // line, so a row that logged both of them would fail.
      if (line.text.starts_with("memory_maintenance_scheduler_s")) told.push_back(line);
    }
    EXPECT_EQ(told, std::vector<LogLine>{c.line}) << c.name;
  }
}

TEST_F(MemoryMaintenanceSchedulerRegistry, AFailedStartRegistersAndCountsNothing) {
  // The hook throws in place of a real thread failure. The registry turns the exception into an
  // outcome, and the log names its type but not its message.
  use_options({.before_thread_start = [] { throw host::RuntimeError("can't start new thread"); }});
  EXPECT_EQ(ensure(KEY, enabled(), _script), Outcome::start_failed);
  EXPECT_EQ(_logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::warning, "memory_maintenance_scheduler_start_failed scheduler_key=" +
                                                          KEY + " error_type=RuntimeError"}}));
  EXPECT_EQ(detail::registered_scheduler(KEY), nullptr);
  EXPECT_FALSE(release(KEY));

  // Options apply to schedulers built from now on, so this drops the throwing hook for the retry.
  use_options({});
  EXPECT_EQ(ensure(KEY, enabled(), _script), Outcome::registered);
  EXPECT_TRUE(release(KEY));  // one owner: the failed call counted none
}

TEST_F(MemoryMaintenanceSchedulerRegistry, TheLastOwnersReleaseStopsTheScheduler) {
  ASSERT_EQ(ensure(KEY, enabled(), _script), Outcome::registered);
  ASSERT_EQ(ensure(KEY, enabled(), _script), Outcome::reused);
  // Kept so that the scheduler can still be questioned after the registry has dropped its entry.
  const auto scheduler = detail::registered_scheduler(KEY);
  _logs.clear();

  EXPECT_FALSE(release(KEY));
  EXPECT_TRUE(scheduler->is_alive());
  EXPECT_TRUE(release(KEY));
  EXPECT_TRUE(eventually([&] { return !scheduler->is_alive(); }));
  EXPECT_EQ(detail::registered_scheduler(KEY), nullptr);
  // A release without an entry logs nothing, which is why only two lines are expected below for
  // three calls.
  EXPECT_FALSE(release(KEY));
  EXPECT_EQ(_logs.level_lines(),
            (std::vector<LogLine>{
                {LogLevel::debug, "memory_maintenance_scheduler_released scheduler_key=" + KEY + " ref_count=1"},
                {LogLevel::debug, "memory_maintenance_scheduler_released scheduler_key=" + KEY + " ref_count=0"},
            }));
}

TEST_F(MemoryMaintenanceSchedulerRegistry, AfterShutdownReleasesFindNothingAndRegistrationStartsAfresh) {
  ASSERT_EQ(ensure(KEY, enabled(), _script), Outcome::registered);
  ASSERT_EQ(ensure(OTHER_KEY, enabled(), _script), Outcome::registered);
  const auto first = detail::registered_scheduler(KEY);
  const auto other = detail::registered_scheduler(OTHER_KEY);

  _shutdown_all_memory_maintenance_schedulers();
  EXPECT_TRUE(first->stop_requested());
  EXPECT_TRUE(other->stop_requested());
  EXPECT_FALSE(release(KEY));
  EXPECT_FALSE(release(OTHER_KEY));

  EXPECT_EQ(ensure(KEY, enabled(), _script), Outcome::registered);
  const auto fresh = detail::registered_scheduler(KEY);
  // The old scheduler is still held by first, so its address cannot be reused and a different
  // pointer proves a new object.
  EXPECT_NE(fresh, first);
  EXPECT_TRUE(fresh->is_alive());
}

TEST_F(MemoryMaintenanceSchedulerRegistry, TheExitHookIsRegisteredOnce) {
  ASSERT_EQ(ensure(KEY, enabled(), _script), Outcome::registered);
  ASSERT_EQ(ensure(OTHER_KEY, enabled(), _script), Outcome::registered);
  // Called directly on top of two registrations, so the count of one shows that repeated calls add
  // no further hook.
  _register_atexit_once();
  EXPECT_EQ(detail::exit_hook_registrations(), 1);
}

TEST_F(MemoryMaintenanceSchedulerRegistry, AStopWaitingForABusyThreadNeverHoldsTheLock) {
  // The stop waits for the busy thread until its run ends, however long that takes.
  use_options({.stop_timeout = 1h});
  auto gate = std::make_shared<Gate>();
  _script->then_wait(gate);
  _clock->set(default_slot());
  ASSERT_EQ(ensure(KEY, enabled(), _script), Outcome::registered);
  // The run must have begun before the release; an idle thread would end at once and leave nothing
  // to wait for.
  ASSERT_TRUE(_script->runs.wait_for_count(1));
  const auto busy = detail::registered_scheduler(KEY);

  // Runs on its own thread because the call blocks until the gate opens.
  auto releasing = std::async(std::launch::async, [this] { return release(KEY); });
  ASSERT_TRUE(eventually([&] { return busy->stop_requested(); }));
  // The registry answers other callers while that stop waits.
  auto other = std::async(std::launch::async, [this] {
    // Takes its own key and a fresh script, so its thread never meets the gate and its release can
    // finish.
    const bool registered = ensure(OTHER_KEY, enabled(), std::make_shared<RunnerScript>()) == Outcome::registered;
    return registered && release(OTHER_KEY);
  });
  // Kept as a value and asserted only after the gate is open. A future from std::async blocks in
  // its destructor, so leaving the test here with the gate closed would hang instead of failing.
  const bool answered = other.wait_for(scheduler_test::DEADLINE) == std::future_status::ready;
  // A zero wait only asks for the state: the first release must still be blocked, or the other
  // caller's answer would prove nothing.
  EXPECT_EQ(releasing.wait_for(0s), std::future_status::timeout);
  gate->open();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(other.get());
  EXPECT_TRUE(releasing.get());
}

TEST_F(MemoryMaintenanceSchedulerRegistry, ARegistrationWhoseThreadEndedIsReplaced) {
  ASSERT_EQ(ensure(KEY, enabled(), _script, "first_runner"), Outcome::registered);
  const auto dead = detail::registered_scheduler(KEY);
  dead->stop();  // behind the registry's back
  ASSERT_TRUE(eventually([&] { return !dead->is_alive(); }));
  _logs.clear();

  const auto settings = enabled({.cron_day = "sun"});
  // The outcome is reused and the count goes from 1 to 2, yet the new settings and runner take
  // effect, unlike when the registered thread is alive.
  EXPECT_EQ(ensure(KEY, settings, _script, "second_runner"), Outcome::reused);
  const auto replacement = detail::registered_scheduler(KEY);
  ASSERT_NE(replacement, dead);
  EXPECT_TRUE(replacement->is_alive());
  EXPECT_EQ(replacement->settings(), settings);
  EXPECT_EQ(replacement->runner().name, "second_runner");
  EXPECT_EQ(_logs.level_lines(),
            (std::vector<LogLine>{
                {LogLevel::warning, "memory_maintenance_scheduler_replaced scheduler_key=" + KEY + " ref_count=2"}}));

  // Both owners are counted as usual.
  EXPECT_FALSE(release(KEY));
  EXPECT_TRUE(release(KEY));
}

// The child returns from its work through exit() (what returning from main does) while a
// scheduler is busy in a run that never ends: the exit hook stops it, and the process ends
// cleanly instead of destroying a joinable thread.
void exit_with_a_busy_scheduler() {
  auto started = std::make_shared<scheduler_test::Counter>();
  auto clock = std::make_shared<host::FixedClock>(default_slot());
  // With an hour between polls only the check at start can begin the run, and the clock already
  // reads the slot.
  detail::set_registry_scheduler_options(MemoryMaintenanceScheduler::Options{.clock = clock, .poll_interval = 1h});
  const MemoryMaintenanceRunner runner{.name = "busy", .fn = [started]() -> host::Task<MemoryMaintenanceRunResult> {
                                         started->add();
                                         // Nothing ever sets this event, so the run cannot finish
                                         // by itself.
                                         host::Event never;
                                         co_await never.wait();
                                         co_return MemoryMaintenanceRunResult::empty();
                                       }};
  ensure_memory_maintenance_scheduler({.scheduler_key = KEY, .settings = enabled(), .runner = runner});
  // Aborting ends the child by a signal, which ExitedWithCode(0) does not accept, so a run that
  // never began cannot pass as a clean exit.
  if (!started->wait_for_count(1)) std::abort();
  // std::exit() runs the registered exit handlers but does not unwind this function, so its locals
  // are not destroyed.
  std::exit(0);
}

TEST(MemoryMaintenanceSchedulerExitDeathTest, ABusySchedulerDoesNotSpoilProcessExit) {
  // In this style the child starts the test binary anew and runs this test up to the EXPECT_EXIT,
  // rather than going on from a bare fork of a process that may have threads. The zone below is
  // therefore set in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::ScopedEnv zone{{"TZ", "UTC"}};
  EXPECT_EXIT(exit_with_a_busy_scheduler(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace scheduler_registry_test
}  // namespace vesk_memory::memory_maintenance
