#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/time.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "vesk_memory/clients/constants.hpp"
#include "vesk_memory/clients/utils.hpp"

namespace vesk_memory::clients {
namespace {

using test_support::LogRecord;
using vesk_core::LogLevel;

const LogRecord VALUE_ERROR_LINE{"vesk_memory.clients.utils", LogLevel::warning,
                                 "memory_time_parse_failed error_type=ValueError"};
const LogRecord OVERFLOW_LINE{"vesk_memory.clients.utils", LogLevel::warning,
                              "memory_time_parse_failed error_type=OverflowError"};

// Pins the process zone and captures the module's log lines.
class TimeConversion : public ::testing::Test {
 protected:
  void use_zone(const std::string& tz) { _env.set("TZ", tz); }

  test_support::ScopedEnv _env{{"TZ", "Asia/Bangkok"}};  // +07:00 all year, no DST
  test_support::LogCapture logs{"vesk_memory.clients.utils"};
};

TEST_F(TimeConversion, ConstantsAndFormat) {
  EXPECT_EQ(DATETIME_FULL_LENGTH, 19u);
  EXPECT_EQ(DATETIME_NO_SEC_LENGTH, 16u);
  EXPECT_EQ(DATE_ONLY_LENGTH, 10u);
  EXPECT_EQ(TIME_ONLY_LENGTH, 8u);
  EXPECT_EQ(UTC_ISO_FORMAT, "%Y-%m-%dT%H:%M:%SZ");
}

TEST_F(TimeConversion, AcceptedShapesAtPlusSeven) {
  struct Case {
    std::string input;
    bool is_end_time;
    std::string expected;
  };
  const Case cases[] = {
      {"2025-01-01 12:30:45", false, "2025-01-01T05:30:45Z"},
      {"2025-01-01 12:30:45", true, "2025-01-01T05:30:45Z"},  // the flag only affects dates
      {"2025-01-01 12:30", false, "2025-01-01T05:30:00Z"},
      {"2025-01-01", false, "2024-12-31T17:00:00Z"},
      {"2025-01-01", true, "2025-01-01T16:59:59Z"},
      {"2024-02-29", false, "2024-02-28T17:00:00Z"},
      {" \t2025-01-01\n ", false, "2024-12-31T17:00:00Z"},
      {"2025-01-01T12:30:45+07:00", false, "2025-01-01T05:30:45Z"},
      {"2025-01-01T12:30:45Z", true, "2025-01-01T12:30:45Z"},
      {"2025-01-01T12:30:45.987Z", false, "2025-01-01T12:30:45Z"},
      {"2025-01-01T12:30:45.123456-05:00", false, "2025-01-01T17:30:45Z"},
      {"2025-01-01 12:30:45+02:00", false, "2025-01-01T10:30:45Z"},
      {"2025-01-01T12:30:45", false, "2025-01-01T05:30:45Z"},  // no offset: local wall time
      {"2025-01-01T12:30", false, "2025-01-01T05:30:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert_to_utc_iso(c.input, c.is_end_time), c.expected) << c.input;
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(TimeConversion, TimeOnlyIsTodayInTheLocalZone) {
  // Today's local date, read around the call so a midnight in between cannot fail the test.
  const auto today_at_0530 = [] {
    const host::LocalTime today =
        std::chrono::floor<std::chrono::days>(host::to_local(host::system_clock().now()).time);
    return host::format_iso_z(host::UtcTime{today.time_since_epoch()} + std::chrono::hours{5} +
                              std::chrono::minutes{30} + std::chrono::seconds{45});
  };
  const std::string before = today_at_0530();
  const auto result = convert_to_utc_iso("12:30:45");
  const std::string after = today_at_0530();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result == before || *result == after) << *result;
  EXPECT_EQ(convert_to_utc_iso("12:30:45", true), convert_to_utc_iso("12:30:45", false));
}

TEST_F(TimeConversion, FixedShapeWithInvalidFieldsLogsValueErrorAndGivesNothing) {
  const char* inputs[] = {
      "2025-13-01",           // month 13; the ISO reader is not tried either
      "2025-02-30",           // no such day
      "2025-0a-01",           // right shape, not digits
      "2025-01-01 24:00:00",  // hour 24
      "2025-01-01 12:30:60",  // second 60
      "2025-01-01 12:60",     // minute 60
      "25:00:00",             // time only, hour 25
  };
  for (const char* input : inputs) {
    logs.clear();
    EXPECT_EQ(convert_to_utc_iso(input), std::nullopt) << input;
    EXPECT_EQ(logs.lines(), std::vector<LogRecord>{VALUE_ERROR_LINE}) << input;
  }
}

TEST_F(TimeConversion, UnrecognisedOrAbsentInputGivesNothingSilently) {
  const std::optional<std::string> inputs[] = {
      std::nullopt,
      "",
      "   ",
      "2025/01/01",
      "not a date",
      "2025-01-01x12:30:45",  // 19 characters without the blank: left to the ISO reader
      "12:30",
      "2025-01-01T25:00:00",  // ISO with a bad hour: the ISO reader gives nothing quietly
      "2025-01-01Z",
  };
  for (const auto& input : inputs) {
    EXPECT_EQ(convert_to_utc_iso(input), std::nullopt) << input.value_or("<nothing>");
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(TimeConversion, ResultOutsideTheCalendarGivesNothingInsteadOfRaising) {
  // East of UTC, the first day of year 1 starts before the calendar does.
  EXPECT_EQ(convert_to_utc_iso("0001-01-01"), std::nullopt);
  EXPECT_EQ(convert_to_utc_iso("0001-01-01T03:00:00+05:00"), std::nullopt);
  // West of UTC, the end of the last day falls into year 10000.
  use_zone("America/New_York");
  EXPECT_EQ(convert_to_utc_iso("9999-12-31", /*is_end_time=*/true), std::nullopt);
  EXPECT_EQ(convert_to_utc_iso("9999-12-31 23:00"), std::nullopt);
  EXPECT_EQ(logs.lines(), std::vector<LogRecord>(4, OVERFLOW_LINE));
  // The same days convert where they stay in range.
  EXPECT_EQ(convert_to_utc_iso("9999-12-31"), "9999-12-31T05:00:00Z");
  use_zone("Asia/Bangkok");
  EXPECT_TRUE(convert_to_utc_iso("0001-01-02").has_value());
}

TEST_F(TimeConversion, NaiveTimeTakesTheOffsetInForceAtThatWallTime) {
  // Both seasons are checked, so one of them is always the season other than today's.
  use_zone("America/New_York");
  EXPECT_EQ(convert_to_utc_iso("2025-07-01 12:00:00"), "2025-07-01T16:00:00Z");  // EDT -04:00
  EXPECT_EQ(convert_to_utc_iso("2025-01-15 12:00:00"), "2025-01-15T17:00:00Z");  // EST -05:00
  EXPECT_EQ(convert_to_utc_iso("2025-07-01", true), "2025-07-02T03:59:59Z");
  EXPECT_EQ(convert_to_utc_iso("2025-01-15", true), "2025-01-16T04:59:59Z");
  EXPECT_EQ(convert_to_utc_iso("2025-07-01T12:00:00"), "2025-07-01T16:00:00Z");
}

TEST_F(TimeConversion, ZoneWithoutOffsetReadsNaiveValuesAsUtcAndOffsetsAreZoneIndependent) {
  for (const char* tz : {"", "UTC", "America/New_York", "Asia/Bangkok"}) {
    use_zone(tz);
    EXPECT_EQ(convert_to_utc_iso("2025-01-01T12:30:45+07:00"), "2025-01-01T05:30:45Z") << tz;
    EXPECT_EQ(convert_to_utc_iso("2025-01-01T12:30:45Z"), "2025-01-01T12:30:45Z") << tz;
  }
  use_zone("");
  EXPECT_EQ(convert_to_utc_iso("2025-01-01 12:30:45"), "2025-01-01T12:30:45Z");
}

}  // namespace
}  // namespace vesk_memory::clients
