/*
 * Checks reading and writing of date-times in host/time against fixed expected values, some of
 * them the texts Python's isoformat gives. Texts are parsed into a wall time with an optional
 * offset, then compared through isoformat or turned into UTC instants. Zone tests set TZ before
 * they ask for offsets, since a reading without an offset depends on it. One test runs in a child
 * process that exits while local time is still being read, and the last group covers the writers,
 * their year limits and the round trip back through the parser.
 */
#include "host/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/errors.hpp"
#include "support/env.hpp"

namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Builds an instant from calendar fields, with the time of day added as plain durations. Nothing
// here checks the year range, so utc(10000, 1, 1) is a usable value, and the overflow tests rely
// on that to reach past year 9999.
host::UtcTime utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int us = 0) {
  return host::UtcTime{std::chrono::sys_days{std::chrono::year{y} / m / d}} + hours{hh} +
         minutes{mm} + seconds{ss} + microseconds{us};
}

// Same construction on the local clock. The result is a different type from utc(), so a wall time
// can't be compared with an instant by mistake; a test has to go through an offset first.
host::LocalTime wall(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return host::LocalTime{std::chrono::local_days{std::chrono::year{y} / m / d}} + hours{hh} +
         minutes{mm} + seconds{ss};
}

// ----------------------------------------------------------------------------- ISO-8601 read

struct AcceptedCase {
  const char* text;
  const char* isoformat;  // Python's isoformat() of what fromisoformat() returns
  // True when the text has no time part at all. An hour alone is enough to make it false, as in
  // "2026-01-02T03".
  bool date_only;
};

class Iso8601Accepted : public ::testing::TestWithParam<AcceptedCase> {};

// Comparing through isoformat checks the wall time, the fraction and the offset in one string, so
// a failure prints both readings in full.
TEST_P(Iso8601Accepted, ReadsTheSameValueAsPython) {
  const AcceptedCase& c = GetParam();
  const auto parsed = host::parse_iso8601(c.text);
  // ASSERT rather than EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(parsed.has_value()) << c.text;
  EXPECT_EQ(host::isoformat(parsed->local, parsed->utc_offset), c.isoformat);
  EXPECT_EQ(parsed->date_only, c.date_only);
  // An offset in the output means the reading is aware, and only then.
  const std::string expected(c.isoformat);
  // "2026-01-02T03:04:05" is 19 characters long, so an offset sign can't come before index 19.
  // Searching from there skips the hyphens of the date, which would otherwise make each case look
  // aware.
  const bool has_offset = expected.size() > 19 && (expected.find('+', 19) != std::string::npos ||
                                                   expected.find('-', 19) != std::string::npos);
  EXPECT_EQ(parsed->aware(), has_offset);
}

// Week dates follow the ISO rule that week 1 holds the year's first Thursday. 1 January 2026 is a
// Thursday, so W01 starts on Monday 2025-12-29, and W53-1 is 52 * 7 = 364 days later, 2026-12-28.
// Fraction digits past the sixth are cut, not rounded: .1234567 reads as .123456. An offset of
// -00:00 comes back as +00:00.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Iso8601Accepted,
    ::testing::Values(
        AcceptedCase{"2026-01-02", "2026-01-02T00:00:00", true},
        AcceptedCase{"20260102", "2026-01-02T00:00:00", true},
        AcceptedCase{"2024-02-29", "2024-02-29T00:00:00", true},
        AcceptedCase{"2026-W01", "2025-12-29T00:00:00", true},
        AcceptedCase{"2026W01", "2025-12-29T00:00:00", true},
        AcceptedCase{"2026-W01-5", "2026-01-02T00:00:00", true},
        AcceptedCase{"2026W015", "2026-01-02T00:00:00", true},
        AcceptedCase{"2026-W53-1", "2026-12-28T00:00:00", true},  // 2026 starts on a Thursday
        AcceptedCase{"2026-01-02T03", "2026-01-02T03:00:00", false},
        AcceptedCase{"2026-01-02T03:04", "2026-01-02T03:04:00", false},
        AcceptedCase{"2026-01-02 03:04:05", "2026-01-02T03:04:05", false},
        AcceptedCase{"2026-01-02T0304", "2026-01-02T03:04:00", false},
        AcceptedCase{"20260102T030405", "2026-01-02T03:04:05", false},
        AcceptedCase{"2026-01-02T03:04:05.5", "2026-01-02T03:04:05.500000", false},
        AcceptedCase{"2026-01-02T03:04:05,123", "2026-01-02T03:04:05.123000", false},
        AcceptedCase{"2026-01-02T03:04:05.123456", "2026-01-02T03:04:05.123456", false},
        AcceptedCase{"2026-01-02T03:04:05.1234567", "2026-01-02T03:04:05.123456", false},
        AcceptedCase{"2026-01-02T03:04:05.000000", "2026-01-02T03:04:05", false},
        AcceptedCase{"2026-01-02T03:04:05Z", "2026-01-02T03:04:05+00:00", false},
        AcceptedCase{"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05+00:00", false},
        AcceptedCase{"2026-01-02T03:04:05-00:00", "2026-01-02T03:04:05+00:00", false},
        AcceptedCase{"2026-01-02T03:04:05+05:30", "2026-01-02T03:04:05+05:30", false},
        AcceptedCase{"2026-01-02T03:04:05+0530", "2026-01-02T03:04:05+05:30", false},
        AcceptedCase{"2026-01-02T03:04:05+05", "2026-01-02T03:04:05+05:00", false},
        AcceptedCase{"2026-01-02T03:04:05-08:00", "2026-01-02T03:04:05-08:00", false},
        AcceptedCase{"2026-01-02T03:04:05+05:30:15", "2026-01-02T03:04:05+05:30:15", false},
        AcceptedCase{"2026-01-02T03:04:05.000001-0100", "2026-01-02T03:04:05.000001-01:00",
                     false},
        AcceptedCase{"2026-01-02T03Z", "2026-01-02T03:00:00+00:00", false},
        AcceptedCase{"0001-01-01T00:00:00", "0001-01-01T00:00:00", false},
        AcceptedCase{"9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999", false}));

class Iso8601Rejected : public ::testing::TestWithParam<const char*> {};

// Rejection is an empty optional, not an exception; a throw from the parser would fail the case
// too.
TEST_P(Iso8601Rejected, AnswersNothing) {
  EXPECT_FALSE(host::parse_iso8601(GetParam()).has_value()) << GetParam();
}

// Several entries are near misses of accepted shapes: separators used in one half but not the
// other, a lowercase z, a space before the offset. 2025 has 52 ISO weeks, so its W53 is refused
// while 2026's is accepted. 9999-W52-6 is the day after 9999-12-31 and so falls outside the year
// range.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Iso8601Rejected,
    ::testing::Values("", "2026", "2026-01", "2026-1-2", "2026-01-2", "2026/01/02", "2026-0102",
                    "202601-02", " 2026-01-02", "2026-01-02 ", "2026-01-02Z", "2026-01-02T",
                    "2026-01-02x03:04", "2026-13-01", "2026-02-30", "2025-02-29", "0000-01-01",
                    "2025-W53-1", "2026-W54-1", "2026-W00-1", "2026-W01-8", "2026-W01-0",
                    "2026-W015", "2026W01-5", "9999-W52-6", "2026-01-02T24:00",
                    "2026-01-02T12:60", "2026-01-02T12:00:60", "2026-01-02T1:00",
                    "2026-01-02T12:", "2026-01-02T12:00:", "2026-01-02T12:0000",
                    "2026-01-02T1200:00", "2026-01-02T12:00.5", "2026-01-02T12.5",
                    "2026-01-02T12:00:00.", "2026-01-02T12:00:00.12a", "2026-01-02T12:00:00z",
                    "2026-01-02T12:00:00Zjunk", "2026-01-02T12:00:00 +05:00",
                    "2026-01-02T12:00:00+5", "2026-01-02T12:00:00+053",
                    "2026-01-02T12:00:00+05:3", "2026-01-02T12:00:00+05:60",
                    "2026-01-02T12:00:00+24:00", "2026-01-02T12:00:00+05:30.5",
                    "2026-01-02T+05:00", "2026-01-0\xef\xbc\x92"));

TEST(Iso8601, AwareReadingGivesItsUtcInstant) {
  const auto parsed = host::parse_iso8601("2026-01-02T03:04:05.25+05:30");
  ASSERT_TRUE(parsed);
  // 03:04:05.25 minus 5:30 crosses midnight backwards, giving 21:34:05.25 on the day before.
  EXPECT_EQ(parsed->to_utc(), utc(2026, 1, 1, 21, 34, 5, 250000));
  // wall_as_utc ignores the offset and takes the clock reading as if it were UTC, so the two
  // conversions differ by exactly 5:30 here.
  EXPECT_EQ(parsed->wall_as_utc(), utc(2026, 1, 2, 3, 4, 5, 250000));
}

TEST(Iso8601, NaiveReadingIsReadInTheLocalZone) {
  test_support::ScopedEnv env{{"TZ", "America/New_York"}};
  const auto parsed = host::parse_iso8601("2026-07-15T12:00:00");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->aware());
  // New York is at -4 hours in July, so noon there is 16:00 UTC. The line after shows that
  // wall_as_utc doesn't consult the zone.
  EXPECT_EQ(parsed->to_utc(), utc(2026, 7, 15, 16));
  EXPECT_EQ(parsed->wall_as_utc(), utc(2026, 7, 15, 12));
}

// Both texts parse, since their wall times lie inside the range; the conversion is what fails.
// 23:00 at -05:00 is 04:00 on 1 January 10000, and midnight at +01:00 is 23:00 on the last day of
// year 0.
TEST(Iso8601, InstantOutsideYears1To9999IsAnOverflow) {
  const auto late = host::parse_iso8601("9999-12-31T23:00:00-05:00");
  ASSERT_TRUE(late);
  EXPECT_THROW(late->to_utc(), host::OverflowError);
  const auto early = host::parse_iso8601("0001-01-01T00:00:00+01:00");
  ASSERT_TRUE(early);
  EXPECT_THROW(early->to_utc(), host::OverflowError);
}

// ----------------------------------------------------------------------------- fixed patterns

struct PatternCase {
  const char* text;
  const char* format;
  const char* isoformat;  // nullptr: no match
};

class FixedPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(FixedPattern, MatchesTheWholeText) {
  const PatternCase& c = GetParam();
  const auto parsed = host::parse_datetime(c.text, c.format);
  // A null expectation has to be handled before the comparison below, which needs a real string,
  // and before the ASSERT that demands a value.
  if (c.isoformat == nullptr) {
    EXPECT_FALSE(parsed.has_value()) << c.text << " / " << c.format;
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << c.text << " / " << c.format;
  EXPECT_EQ(host::isoformat(parsed->local, parsed->utc_offset), c.isoformat);
  // Holds even for the pattern "%Y-%m-%d", where the time is filled in as midnight. parse_iso8601
  // reports date_only as true for the same text.
  EXPECT_FALSE(parsed->date_only);
}

// The offset specifier decides the accepted spelling: %z is paired with +0530 and %Ez with -08:00.
// The null cases pin that a partial match counts as none, whether the text runs on after the
// pattern or ends before it.
INSTANTIATE_TEST_SUITE_P(
    Patterns, FixedPattern,
    ::testing::Values(
        PatternCase{"2026-01-02 03:04:05", "%Y-%m-%d %H:%M:%S", "2026-01-02T03:04:05"},
        PatternCase{"2026-01-02", "%Y-%m-%d", "2026-01-02T00:00:00"},
        PatternCase{"02/01/2026 03:04", "%d/%m/%Y %H:%M", "2026-01-02T03:04:00"},
        PatternCase{"2026-01-02 03:04:05.25", "%Y-%m-%d %H:%M:%S.%f",
                    "2026-01-02T03:04:05.250000"},
        PatternCase{"2026-01-02 03:04:05 +0530", "%Y-%m-%d %H:%M:%S %z",
                    "2026-01-02T03:04:05+05:30"},
        PatternCase{"2026-01-02T03:04:05-08:00", "%Y-%m-%dT%H:%M:%S%Ez",
                    "2026-01-02T03:04:05-08:00"},
        // A fraction the pattern does not name, trailing text and impossible dates: no match.
        PatternCase{"2026-01-02 03:04:05.25", "%Y-%m-%d %H:%M:%S", nullptr},
        PatternCase{"2026-01-02 03:04:05 extra", "%Y-%m-%d %H:%M:%S", nullptr},
        PatternCase{"2026-01-02", "%Y-%m-%d %H:%M:%S", nullptr},
        PatternCase{"2026-02-30 00:00:00", "%Y-%m-%d %H:%M:%S", nullptr},
        PatternCase{"0000-01-01 00:00:00", "%Y-%m-%d %H:%M:%S", nullptr},
        PatternCase{"2026-01-02 25:00:00", "%Y-%m-%d %H:%M:%S", nullptr},
        // Seconds without a digit where they start (the library would convert a value it
        // never set), through %S and through %T.
        PatternCase{"2026-01-02 03:04:x", "%Y-%m-%d %H:%M:%S", nullptr},
        PatternCase{"2026-01-02 03:04:", "%Y-%m-%d %H:%M:%S", nullptr},
        PatternCase{"2026-01-02 03:04: 5", "%Y-%m-%d %H:%M:%S", nullptr},
        PatternCase{"2026-01-02 03:04:+5", "%Y-%m-%dT%H:%M:%S%Ez", nullptr},
        PatternCase{"2026-01-02 03:04:05", "%Y-%m-%d %T", "2026-01-02T03:04:05"},
        PatternCase{"2026-01-02 03:04", "%Y-%m-%d %T", nullptr},
        PatternCase{"2026-01-02 3:4:x", "%Y-%m-%d %T", nullptr},
        PatternCase{"Fri Jan  2 03:04:05 2026", "%c", nullptr},
        // A minus sign without offset digits (the library would negate its "no offset" mark).
        PatternCase{"2026-01-02 03:04:05 -x", "%Y-%m-%d %H:%M:%S %z", nullptr},
        PatternCase{"2026-01-02T03:04:05-", "%Y-%m-%dT%H:%M:%S%Ez", nullptr},
        PatternCase{"2026-01-02 03:04:05 -3x", "%Y-%m-%d %H:%M:%S %z", nullptr},
        PatternCase{"2026-01-02 03:04:0592-3x", "%Y-%m-%d %H:%M:%S.%f%z", nullptr},
        PatternCase{"2026-01-02 03:04:05 -0330", "%Y-%m-%d %H:%M:%S %z", "2026-01-02T03:04:05-03:30"},
        PatternCase{"2026-01-02T03:04:05+:30", "%Y-%m-%dT%H:%M:%S%Ez", nullptr},
        PatternCase{"2026-01-02T03:04:05-08:30", "%Y-%m-%dT%H:%M:%S%Ez", "2026-01-02T03:04:05-08:30"}));

// ----------------------------------------------------------------------------- local zone

struct ZoneCase {
  // Takes the forms a TZ variable may have: a zone name, a name after a colon, a path into the
  // zoneinfo tree, an empty string, or a POSIX rule.
  const char* tz;
  host::LocalTime wall;
  // Local time minus UTC, so zones east of Greenwich are positive.
  seconds offset;
};

class LocalOffset : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(LocalOffset, IsTheOffsetInForceAtThatWallTime) {
  const ZoneCase& c = GetParam();
  test_support::ScopedEnv env{{"TZ", c.tz}};
  EXPECT_EQ(host::local_utc_offset(c.wall), c.offset) << c.tz;
  // local_to_utc and to_local agree with that offset.
  const host::UtcTime instant = host::local_to_utc(c.wall);
  // The two sides have different clock types, so their counts since the epoch are compared
  // instead. For noon on 15 January in New York, 12:00 - (-5h) gives 17:00 UTC.
  EXPECT_EQ(instant.time_since_epoch(), c.wall.time_since_epoch() - c.offset);
}

// POSIX strings count offsets westward, the reverse of the expected column: XYZ-2 is two hours
// ahead of UTC and AAA5BBB five behind. M3.2.0 and M11.1.0 mean the second Sunday of March and the
// first of November, which in 2026 are the 8th and the 1st, so these rows repeat the New York gap
// and overlap without named zone data.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalOffset,
    ::testing::Values(
        ZoneCase{"America/New_York", wall(2026, 1, 15, 12), -hours{5}},
        ZoneCase{"America/New_York", wall(2026, 7, 15, 12), -hours{4}},
        // Skipped by the spring change: the offset before the change.
        ZoneCase{"America/New_York", wall(2026, 3, 8, 2, 30), -hours{5}},
        // Repeated by the autumn change: the first occurrence.
        ZoneCase{"America/New_York", wall(2026, 11, 1, 1, 30), -hours{4}},
        ZoneCase{":Europe/Paris", wall(2026, 7, 15, 12), hours{2}},
        ZoneCase{"/usr/share/zoneinfo/Asia/Kolkata", wall(2026, 1, 15, 12),
                 hours{5} + minutes{30}},
        ZoneCase{"UTC", wall(2026, 7, 15, 12), seconds{0}},
        ZoneCase{"", wall(2026, 7, 15, 12), seconds{0}},
        // POSIX rule strings go to the C library, with the same fold rule.
        ZoneCase{"XYZ-2", wall(2026, 7, 15, 12), hours{2}},
        ZoneCase{"AAA5BBB,M3.2.0,M11.1.0", wall(2026, 1, 15, 12), -hours{5}},
        ZoneCase{"AAA5BBB,M3.2.0,M11.1.0", wall(2026, 7, 15, 12), -hours{4}},
        ZoneCase{"AAA5BBB,M3.2.0,M11.1.0", wall(2026, 3, 8, 2, 30), -hours{5}},
        ZoneCase{"AAA5BBB,M3.2.0,M11.1.0", wall(2026, 11, 1, 1, 30), -hours{4}}));

// The same zone gives -05:00 in January and -04:00 in July, so the offset must come from the
// instant and not from the moment the test runs. The 42 microseconds show that the fraction
// survives the conversion.
TEST(LocalZone, ToLocalCarriesTheOffsetOfThatInstant) {
  test_support::ScopedEnv env{{"TZ", "America/New_York"}};
  const host::LocalDateTime winter = host::to_local(utc(2026, 1, 15, 17, 0, 0, 42));
  EXPECT_EQ(host::isoformat(winter), "2026-01-15T12:00:00.000042-05:00");
  const host::LocalDateTime summer = host::to_local(utc(2026, 7, 15, 16));
  EXPECT_EQ(host::isoformat(summer), "2026-07-15T12:00:00-04:00");
  EXPECT_EQ(host::local_zone_name(), "America/New_York");
}

// The same instant is converted under two zones in one process. A zone remembered from the first
// call would still answer +9 hours after the second set.
TEST(LocalZone, FollowsTzChangesWhileRunning) {
  test_support::ScopedEnv env;
  const host::UtcTime noon = utc(2026, 7, 15, 12);
  env.set("TZ", "Asia/Tokyo");
  EXPECT_EQ(host::to_local(noon).utc_offset, hours{9});
  env.set("TZ", "America/Los_Angeles");
  EXPECT_EQ(host::to_local(noon).utc_offset, -hours{7});
  EXPECT_EQ(host::local_zone_name(), "America/Los_Angeles");
}

TEST(LocalZone, OffsetWithSecondsIsWrittenWithSeconds) {
  // New York kept local mean time, -4:56:02, until 1883.
  test_support::ScopedEnv env{{"TZ", "America/New_York"}};
  const host::LocalDateTime local = host::to_local(utc(1880, 1, 1, 12));
  EXPECT_EQ(local.utc_offset, -(hours{4} + minutes{56} + seconds{2}));
  // 12:00:00 minus 4:56:02 is 07:03:58. Rounding the offset to minutes in the output would lose
  // two seconds when the text is read back.
  EXPECT_EQ(host::isoformat(local), "1880-01-01T07:03:58-04:56:02");
}

TEST(LocalZone, LocalReadingOutsideYears1To9999IsAnOverflow) {
  test_support::ScopedEnv env{{"TZ", "Asia/Tokyo"}};
  // 23:00 UTC plus nine hours is 08:00 on 1 January 10000.
  EXPECT_THROW(host::to_local(utc(9999, 12, 31, 23)), host::OverflowError);
  test_support::ScopedEnv west{{"TZ", "America/New_York"}};
  // 01:00 UTC on the first day of year 1 is still the previous day in New York, which lies in year
  // 0.
  EXPECT_THROW(host::to_local(utc(1, 1, 1, 1)), host::OverflowError);
}

// Exit tears down the date library's own statics while detached threads (schedulers) may
// still read local time for a moment. An exit handler registered before the first zone is
// read runs after those statics are gone (handlers and static destructors run in reverse
// order of registration), so it reads local time exactly as such a late thread would.
void read_local_time_after_exit_teardown() {
  // Must stay ahead of every zone read in this function: registered later, the handler would run
  // before the statics are destroyed and prove nothing. The lambda captures nothing because atexit
  // takes a plain function pointer.
  std::atexit([] {
    const bool right = host::to_local(utc(2026, 7, 15, 12)).utc_offset == hours{1} &&
                       host::local_utc_offset(wall(2026, 1, 15, 12)) == seconds{0} &&
                       host::local_zone_name() == "Europe/Lisbon";
    // _Exit ends the process at once with its own code. Calling std::exit again from inside an
    // exit handler is undefined behaviour.
    if (!right) std::_Exit(3);
  });
  ::setenv("TZ", "Europe/Lisbon", 1);
  // This first read loads the zone and so sets up the statics whose teardown is under test. Code 2
  // means the zone was already wrong before exit began, code 3 that it went wrong during exit.
  if (host::to_local(utc(2026, 7, 15, 12)).utc_offset != hours{1}) std::_Exit(2);
  std::exit(0);
}

TEST(LocalZoneDeathTest, ReadsStillWorkWhileExitTearsDownStatics) {
  // The threadsafe style starts the test binary afresh for the child. A plain fork would inherit
  // statics built by zone reads earlier in this process, and the handler would then be registered
  // after them instead of before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_local_time_after_exit_teardown(), ::testing::ExitedWithCode(0), "");
}

// ----------------------------------------------------------------------------- writers

struct DigitsCase {
  int digits;
  int micros;
  const char* text;
};

class IsoZ : public ::testing::TestWithParam<DigitsCase> {};

TEST_P(IsoZ, WritesTheRequestedFractionTruncated) {
  const DigitsCase& c = GetParam();
  EXPECT_EQ(host::format_iso_z(utc(2026, 1, 2, 3, 4, 5, c.micros), c.digits), c.text);
}

INSTANTIATE_TEST_SUITE_P(Digits, IsoZ,
                         ::testing::Values(DigitsCase{0, 123456, "2026-01-02T03:04:05Z"},
                                         DigitsCase{3, 123456, "2026-01-02T03:04:05.123Z"},
                                         DigitsCase{6, 123456, "2026-01-02T03:04:05.123456Z"},
                                         DigitsCase{0, 999999, "2026-01-02T03:04:05Z"},
                                         DigitsCase{3, 999999, "2026-01-02T03:04:05.999Z"},
                                         DigitsCase{3, 0, "2026-01-02T03:04:05.000Z"},
                                         DigitsCase{6, 7, "2026-01-02T03:04:05.000007Z"}));

TEST(IsoWriters, RefuseOtherDigitCountsAndOutOfRangeYears) {
  // The digit counts accepted in these tests are 0, 3 and 6; 2 stands for the rest.
  EXPECT_THROW(host::format_iso_z(utc(2026, 1, 2), 2), host::ValueError);
  EXPECT_THROW(host::format_iso_z(utc(10000, 1, 1), 0), host::OverflowError);
  // One microsecond before year 1 is already out of range, while the two checks below write the
  // first and the last representable microsecond without error.
  EXPECT_THROW(host::isoformat_utc(utc(1, 1, 1) - microseconds{1}), host::OverflowError);
  EXPECT_EQ(host::format_iso_z(utc(1, 1, 1), 0), "0001-01-01T00:00:00Z");
  EXPECT_EQ(host::format_iso_z(utc(10000, 1, 1) - microseconds{1}, 6),
            "9999-12-31T23:59:59.999999Z");
}

TEST(IsoWriters, PythonIsoformatShowsMicrosecondsOnlyWhenSet) {
  EXPECT_EQ(host::isoformat_utc(utc(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(host::isoformat_utc(utc(2026, 1, 2, 3, 4, 5, 5)), "2026-01-02T03:04:05.000005+00:00");
  EXPECT_EQ(host::isoformat(wall(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05");
  // The sign covers hours and minutes together, so -(9h + 30min) must print as -09:30. Flooring to
  // whole hours would give -10 with 30 minutes left over.
  EXPECT_EQ(host::isoformat(wall(2026, 1, 2), -(hours{9} + minutes{30})),
            "2026-01-02T00:00:00-09:30");
}

TEST(IsoWriters, WhatIsWrittenReadsBackUnchanged) {
  // The values cover no fraction, a small one with leading zeros and the largest one.
  for (const host::UtcTime t : {utc(2026, 1, 2, 3, 4, 5), utc(2026, 1, 2, 3, 4, 5, 120),
                                utc(1999, 12, 31, 23, 59, 59, 999999)}) {
    // Six digits are needed for a lossless trip: with three, the 120 microseconds of the second
    // value would be cut to .000.
    const auto z = host::parse_iso8601(host::format_iso_z(t, 6));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->to_utc(), t);
    const auto iso = host::parse_iso8601(host::isoformat_utc(t));
    ASSERT_TRUE(iso);
    EXPECT_EQ(iso->to_utc(), t);
  }
}

}  // namespace
