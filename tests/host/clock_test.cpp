/*
 * Checks the three clocks behind the host interface: one that stands still until moved, one that
 * advances by a fixed step after each reading, and the shared real one.
 */
#include "host/clock.hpp"

#include <gtest/gtest.h>

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

const host::UtcTime START{std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}};

TEST(FixedClock, AnswersTheSameInstantUntilMoved) {
  host::FixedClock clock(START);
  EXPECT_EQ(clock.now(), START);
  EXPECT_EQ(clock.now(), START);
  clock.advance(seconds{90});
  EXPECT_EQ(clock.now(), START + seconds{90});
  clock.set(START - microseconds{1});
  EXPECT_EQ(clock.now(), START - microseconds{1});
}

TEST(SteppingClock, MovesOneStepPerReading) {
  host::SteppingClock clock(START, microseconds{1500});
  const host::Clock& as_clock = clock;
  EXPECT_EQ(as_clock.now(), START);
  EXPECT_EQ(as_clock.now(), START + microseconds{1500});
  EXPECT_EQ(as_clock.now(), START + microseconds{3000});
}

TEST(SystemClock, ReadsTheRealClock) {
  host::Clock& clock = host::system_clock();
  EXPECT_EQ(&clock, &host::system_clock());
  // Floored to whole microseconds because a reading that drops finer digits could fall below an
  // instant taken just before it: 10.7 would exceed a later reading of 10.
  const auto before = std::chrono::floor<microseconds>(std::chrono::system_clock::now());
  const host::UtcTime now = clock.now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
