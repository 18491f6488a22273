// One scheduler's due checks at given times: the 15-minute window, one clean run per slot,
// retries a minute apart, the run limit, and the thread names.
#include "vesk_memory/memory_maintenance/scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/sync.hpp"
#include "memory_maintenance/scheduler_fixtures.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace vesk_memory::memory_maintenance {
namespace scheduler_cycle_test {
namespace {

using namespace std::chrono_literals;
using detail::MemoryMaintenanceScheduler;
using scheduler_test::default_slot;
using scheduler_test::local;
using scheduler_test::RunnerScript;

const char* const KEY = "memory-maintenance:0123456789abcdef";

// Retention is switched on whatever the caller passes, so a case needs to name only the settings
// it is about, such as the slot's hour.
MemoryMaintenanceSettings enabled(MemoryMaintenanceSettings::Fields fields = {}) {
  fields.retention_enabled = true;
  return MemoryMaintenanceSettings::create(std::move(fields));
}

class MemoryMaintenanceSchedulerCycle : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the loop is closed while the script and the
  // log capture still exist.
  ~MemoryMaintenanceSchedulerCycle() override { _loop.close(); }

  // Schedulers made here share one script, so its run count adds up over the schedulers of a test.
  std::unique_ptr<MemoryMaintenanceScheduler> scheduler(MemoryMaintenanceSettings settings = enabled(),
                                                        MemoryMaintenanceScheduler::Options options = {}) {
    return std::make_unique<MemoryMaintenanceScheduler>(KEY, std::move(settings), _script->runner("fake"),
                                                        std::move(options));
  }

  // The due check of `s` at `at`.
  bool cycle(MemoryMaintenanceScheduler& s, host::UtcTime at) { return s.run_due_cycle(_loop, at); }

  // Declared first, so the time zone is set before the other members are built and restored after
  // they are gone. Slots are local times and would move with the machine's zone otherwise.
  test_support::ScopedEnv _zone{{"TZ", "UTC"}};
  test_support::LogCapture _logs{"vesk_memory.memory_maintenance.scheduler"};
  host::EventLoop _loop;
  std::shared_ptr<RunnerScript> _script = std::make_shared<RunnerScript>();
};

TEST_F(MemoryMaintenanceSchedulerCycle, ARunStartsOnlyWithinFifteenMinutesAfterTheSlot) {
  struct Case {
    const char* name;
    std::chrono::microseconds after_slot;
    bool runs;
  };
  // The window includes both ends: 0 s and exactly 15 min run, one second outside either end does
  // not. That makes the two runs counted below.
  const Case cases[] = {
      {"one second early", -1s, false},
      {"at the slot", 0s, true},
      {"exactly fifteen minutes late", 15min, true},
      {"fifteen minutes and a second late", 15min + 1s, false},
  };
  for (const Case& c : cases) {
    // A fresh scheduler for each row, because a completed run or a late first check would affect
    // the answer for the next one.
    auto s = scheduler();
    EXPECT_EQ(cycle(*s, default_slot() + c.after_slot), c.runs) << c.name;
  }
  EXPECT_EQ(_script->runs.count(), 2);
}

TEST_F(MemoryMaintenanceSchedulerCycle, ASlotFirstReachedLateIsSkippedForThatWeek) {
  auto s = scheduler();
  // The first check comes one second after the window closes, and the later ones stay refused
  // through Saturday night and into Sunday.
  for (auto at : {default_slot() + 15min + 1s, default_slot() + 16min, local(2026, 12, 12, 23, 59),
                  local(2026, 12, 13, 1, 0)}) {
    EXPECT_FALSE(cycle(*s, at));
  }
  EXPECT_TRUE(cycle(*s, local(2026, 12, 19, 1, 5)));  // next week's slot
  EXPECT_EQ(_script->runs.count(), 1);
}

TEST_F(MemoryMaintenanceSchedulerCycle, ACleanRunCompletesTheSlot) {
  auto s = scheduler();
  EXPECT_TRUE(cycle(*s, default_slot()));
  // The last check, at 900 s, is still just inside the fifteen-minute window, so these are refused
  // because the slot is complete and not because it is late.
  for (std::chrono::seconds later : {30s, 60s, 300s, 900s}) EXPECT_FALSE(cycle(*s, default_slot() + later));
  EXPECT_EQ(_script->runs.count(), 1);
  EXPECT_TRUE(_logs.texts().empty());
}

TEST_F(MemoryMaintenanceSchedulerCycle, APartialRunIsRetriedOneMinuteAfterItsAttemptBegan) {
  // Scripts a single run; the one after it is clean again.
  _script->then_partial();
  auto s = scheduler();
  EXPECT_TRUE(cycle(*s, default_slot() + 10s));
  EXPECT_EQ(_logs.texts(vesk_core::LogLevel::warning),
            std::vector<std::string>{"memory_maintenance_run_partial run_token=2026-12-12T01:00"});

  // The wait counts from the attempt at slot + 10 s: 69 s after the slot is too early, 70 s is
  // allowed. At 130 s the clean second run has already completed the slot.
  EXPECT_FALSE(cycle(*s, default_slot() + 10s + 59s));
  EXPECT_TRUE(cycle(*s, default_slot() + 10s + 60s));  // clean this time
  EXPECT_FALSE(cycle(*s, default_slot() + 10s + 120s));
  EXPECT_EQ(_script->runs.count(), 2);
}

TEST_F(MemoryMaintenanceSchedulerCycle, ARunThatRaisesLeavesTheSlotOpen) {
  _script->then_fail();
  auto s = scheduler();
  // The error leaves run_due_cycle, yet the attempt still counts for the retry delay: the check at
  // 30 s is refused and the one at a minute runs.
  EXPECT_THROW(cycle(*s, default_slot()), host::ValueError);
  EXPECT_FALSE(cycle(*s, default_slot() + 30s));
  EXPECT_TRUE(cycle(*s, default_slot() + 1min));
  EXPECT_FALSE(cycle(*s, default_slot() + 2min));
  EXPECT_EQ(_script->runs.count(), 2);
}

TEST_F(MemoryMaintenanceSchedulerCycle, ALateEveningSlotCanOnlyBeCaughtUpUntilMidnight) {
  // With the slot at 23:55, a check at 23:59:59 is 4 min 59 s late and runs. At 00:05 the delay of
  // ten minutes would still fit the window, but the weekday has changed.
  const auto settings = enabled({.cron_hour = 23, .cron_minute = 55});
  auto before_midnight = scheduler(settings);
  EXPECT_TRUE(cycle(*before_midnight, local(2026, 12, 12, 23, 59, 59s)));
  auto after_midnight = scheduler(settings);
  EXPECT_FALSE(cycle(*after_midnight, local(2026, 12, 13, 0, 5)));  // ten minutes late, but Sunday
}

TEST_F(MemoryMaintenanceSchedulerCycle, ANewSchedulerRunsASlotItsPredecessorCompleted) {
  auto first = scheduler();
  EXPECT_TRUE(cycle(*first, default_slot()));
  // Completion is remembered by the scheduler object, so a second one with the same key starts
  // without it and runs, five minutes into the window.
  auto second = scheduler();
  EXPECT_TRUE(cycle(*second, default_slot() + 5min));
  EXPECT_EQ(_script->runs.count(), 2);
}

TEST_F(MemoryMaintenanceSchedulerCycle, ARunPastItsLimitIsCancelledWithTimeoutError) {
  bool cancelled = false;
  _script->then([&cancelled]() -> host::Task<MemoryMaintenanceRunResult> {
    // Nothing sets this event, so the wait can end only by cancellation and the run is sure to
    // outlast its limit.
    host::Event never;
    try {
      co_await never.wait();
    } catch (const host::CancelledError&) {
      cancelled = true;
      // Passed on so that the run ends as cancelled; the flag above merely notes that the
      // cancellation arrived inside it.
      throw;
    }
    co_return MemoryMaintenanceRunResult::empty();
  });
  auto s = scheduler(enabled(), {.run_timeout = 10ms});
  // The caller sees a TimeoutError, not the CancelledError that the run itself received.
  EXPECT_THROW(cycle(*s, default_slot()), host::TimeoutError);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(cycle(*s, default_slot() + 30s));  // the slot stays open: a minute later it runs again
  EXPECT_TRUE(cycle(*s, default_slot() + 1min));
}

TEST_F(MemoryMaintenanceSchedulerCycle, TheRunTokenIsTheSlotInLocalTime) {
  // Overrides the fixture's UTC until the end of this test.
  test_support::ScopedEnv zone{{"TZ", "Asia/Jakarta"}};
  _script->then_partial();
  auto s = scheduler(enabled({.cron_hour = 9, .cron_minute = 5}));
  // The check comes two minutes after the 09:05 slot, yet the token below names the slot and has
  // no zone offset.
  EXPECT_TRUE(cycle(*s, local(2026, 12, 12, 9, 7)));
  EXPECT_EQ(_logs.texts(vesk_core::LogLevel::warning),
            std::vector<std::string>{"memory_maintenance_run_partial run_token=2026-12-12T09:05"});
}

TEST(MemoryMaintenanceSchedulerThreadName, KeepsTwelveCharactersOfTheKeysLastPart) {
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string key;
    std::string name;
  };
  // The part after the last colon is cut to its first twelve characters: "/var/lib/app/history.db"
  // becomes "/var/lib/app", and the digest "0123456789ab". A key ending in a colon leaves an empty
  // part and a name that is only the prefix.
  const Case cases[] = {
      {"abc", "memory-maintenance-abc"},
      {"a:b:c", "memory-maintenance-c"},
      {"memory-maintenance:" + digest, "memory-maintenance-0123456789ab"},
      {"sqlite-history:/var/lib/app/history.db", "memory-maintenance-/var/lib/app"},
      {"trailing:", "memory-maintenance-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_build_scheduler_thread_name(c.key), c.name) << c.key;
    // The runner is empty because the scheduler is only constructed and asked for its name, never
    // run.
    const MemoryMaintenanceScheduler scheduler(c.key, MemoryMaintenanceSettings(), {});
    EXPECT_EQ(scheduler.thread_name(), c.name) << c.key;
  }
}

TEST(MemoryMaintenanceSchedulerDescribeRunner, NamesTheRunnerOrItsKind) {
  EXPECT_EQ(_describe_runner({.name = "vector_store_runner"}), "vector_store_runner");
  // A runner without a name is described by its kind, so a description is never blank.
  EXPECT_EQ(_describe_runner({}), "function");
}

}  // namespace
}  // namespace scheduler_cycle_test
}  // namespace vesk_memory::memory_maintenance
