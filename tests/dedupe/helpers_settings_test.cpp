// The dedupe run's settings: environment parsers, parameter checks, the lookback bound, the
// weekday aliases and the system metadata keys.
#include "vesk_memory/dedupe/semantic/helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "host/clock.hpp"
#include "host/errors.hpp"

namespace vesk_memory::dedupe {
namespace {

using namespace std::chrono_literals;

// NaN compares false with both ends of a range, so a check that only asks whether the value is
// below 0.0 or above 1.0 would let it pass; the threshold rows below require a refusal.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// ---- Parsers ----------------------------------------------------------------------------------

TEST(DedupeParseBoolEnv, OnlyAnAbsentValueGivesTheDefault) {
  struct Case {
    std::optional<std::string> text;
    bool default_value;
    bool expected;
  };
  // Rows with text pair it with the default opposite to the expected result, so a parser that
  // wrongly fell back could not pass. An unknown word such as enabled reads as false even when the
  // default is true, and so does an empty string, which is not the same as an absent value.
  const Case cases[] = {
      {" YES ", false, true}, {"On", false, true},      {"1", false, true},
      {"y", false, true},     {"\ttrue\n", false, true}, {"", true, false},
      {"false", true, false}, {"2", true, false},       {"enabled", true, false},
      {"no", true, false},    {std::nullopt, true, true}, {std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_parse_bool_env(c.text, c.default_value), c.expected)
        << (c.text ? "'" + *c.text + "'" : "absent") << " default " << c.default_value;
  }
}

TEST(DedupeParseFloatEnv, ReadsDecimalNumbersAndFallsBackOnAnythingElse) {
  struct Case {
    std::optional<std::string> text;
    double expected;
  };
  const double fallback = 0.25;
  // Comparison is exact: 7e-1 must give the same double as the literal 0.7, whereas multiplying 7
  // by 0.1 gives 0.7000000000000001. The whole text has to be a number, so 0.7.1 falls back and is
  // not read as 0.7.
  const Case cases[] = {
      {" 0.7 ", 0.7}, {"+.7", 0.7},  {"7e-1", 0.7},      {"-1.5", -1.5},    {"1", 1.0},
      {"abc", fallback}, {"", fallback}, {"   ", fallback}, {"0.7.1", fallback},
      {std::nullopt, fallback},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_parse_float_env(c.text, fallback), c.expected) << (c.text ? *c.text : "absent");
}

TEST(DedupeParseFloatEnv, NotANumberParsesAndIsRefusedByTheThresholdCheck) {
  const double parsed = _parse_float_env("nan", 0.65);
  // NaN is not equal to itself, hence isnan. A failure ends the test here, because the fallback
  // 0.65 would be accepted by the check that follows.
  ASSERT_TRUE(std::isnan(parsed));
  EXPECT_THROW(_validate_similarity_threshold(parsed), host::ValueError);
}

TEST(DedupeParseIntEnv, ReadsSignedBaseTenIntegersOnly) {
  struct Case {
    std::optional<std::string> text;
    long long expected;
  };
  const long long fallback = 42;
  // A reader that stopped at the first bad character would turn 5.0 into 5, 1e3 into 1 and 0x10
  // into 0; these rows expect the fallback. The twenty-digit number exceeds the long long maximum
  // of about 9.2e18 and falls back too, with no clamping.
  const Case cases[] = {
      {" -3 ", -3},           {"+12", 12},          {"0", 0},
      {"5.0", fallback},      {"1e3", fallback},    {"0x10", fallback},
      {"", fallback},         {"ten", fallback},    {"99999999999999999999", fallback},
      {std::nullopt, fallback},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_parse_int_env(c.text, fallback), c.expected) << (c.text ? *c.text : "absent");
}

// ---- Parameter checks ---------------------------------------------------------------------------

TEST(DedupeValidators, AcceptAtTheBoundAndRefuseJustPastIt) {
  struct Case {
    const char* name;
    // Wrapping the call delays it until the loop; made while the table was being built, a refused
    // call would throw out of the test.
    std::function<void()> call;
    const char* error;  // nullptr: accepted
  };
  const char* threshold_error = "similarity_threshold must be between 0.0 and 1.0";
  const Case cases[] = {
      {"threshold 0.0", [] { _validate_similarity_threshold(0.0); }, nullptr},
      {"threshold 0.65", [] { _validate_similarity_threshold(0.65); }, nullptr},
      {"threshold 1.0", [] { _validate_similarity_threshold(1.0); }, nullptr},
      {"threshold 1.0000001", [] { _validate_similarity_threshold(1.0000001); }, threshold_error},
      {"threshold -0.0001", [] { _validate_similarity_threshold(-0.0001); }, threshold_error},
      {"threshold NaN", [] { _validate_similarity_threshold(NaN); }, threshold_error},
      {"threshold infinity", [] { _validate_similarity_threshold(INF); }, threshold_error},
      {"candidates 1", [] { _validate_max_candidates_per_anchor(1); }, nullptr},
      {"candidates 0", [] { _validate_max_candidates_per_anchor(0); },
       "max_candidates_per_anchor must be at least 1"},
      {"target memories 0", [] { _validate_max_target_memories(0); }, nullptr},
      {"target memories -1", [] { _validate_max_target_memories(-1); },
       "max_target_memories must be at least 0"},
      {"lookback 0", [] { _validate_lookback_days(0); }, nullptr},
      {"lookback -1", [] { _validate_lookback_days(-1); }, "lookback_days must be at least 0"},
  };
  for (const Case& c : cases) {
    if (c.error == nullptr) {
      EXPECT_NO_THROW(c.call()) << c.name;
      continue;
    }
    // EXPECT_THROW would prove the type only; catching by hand lets the message be compared as
    // well. ADD_FAILURE does not stop the test, so later rows still run.
    try {
      c.call();
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), c.error) << c.name;
    }
  }
}

// The checks hand back their argument, so a caller can check and use a value in one expression.
TEST(DedupeValidators, ReturnTheValueUnchanged) {
  EXPECT_EQ(_validate_similarity_threshold(0.65), 0.65);
  EXPECT_EQ(_validate_max_candidates_per_anchor(7), 7);
  EXPECT_EQ(_validate_max_target_memories(5000), 5000);
  EXPECT_EQ(_validate_lookback_days(0), 0);
}

// ---- Lookback bound -----------------------------------------------------------------------------

const host::UtcTime NOW = host::UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 3 / 10}} +
                          13h + 45min + 12s + 345678us;

TEST(DedupeLookbackSince, IsExactlyThatManyDaysBeforeTheClock) {
  host::FixedClock clock(NOW);
  // The time of day survives down to the microsecond: seven days before the 10th at
  // 13:45:12.345678 is the 3rd at 13:45:12.345678, not midnight.
  EXPECT_EQ(_build_lookback_since_utc(7, clock), NOW - std::chrono::days{7});
  EXPECT_EQ(_build_lookback_since_utc(1, clock), NOW - 24h);
}

TEST(DedupeLookbackSince, NoBoundForZeroOrFewerDays) {
  host::FixedClock clock(NOW);
  EXPECT_EQ(_build_lookback_since_utc(0, clock), std::nullopt);
  // _validate_lookback_days refuses -1, but this function does not throw for it and treats it like
  // 0.
  EXPECT_EQ(_build_lookback_since_utc(-1, clock), std::nullopt);
}

TEST(DedupeLookbackSince, ABoundBeforeYearOneRaises) {
  host::FixedClock clock(NOW);
  const host::UtcTime year_one{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
  // Duration division drops the part day. Going back this many days from 13:45 lands on the first
  // day of year 1, also at 13:45, which is still in range; one more day falls into the year
  // before.
  const long long days_to_year_one = (NOW - year_one) / std::chrono::days{1};
  EXPECT_NO_THROW(_build_lookback_since_utc(days_to_year_one, clock));
  // Counted in microseconds, a billion days is 8.64e19 and no longer fits a signed 64-bit integer,
  // so the range has to be tested before such a product is formed.
  for (long long days : {days_to_year_one + 1, 1'000'000'000LL, std::numeric_limits<long long>::max()}) {
    try {
      _build_lookback_since_utc(days, clock);
      ADD_FAILURE() << days << " days gave a bound";
    } catch (const host::OverflowError& e) {
      EXPECT_EQ(e.message(), "date value out of range");
    }
  }
}

// ---- Weekdays -----------------------------------------------------------------------------------

TEST(DedupeWeekdayAlias, NormalisesEveryAcceptedAlias) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {" Saturday ", "sat"}, {"THURS", "thu"}, {"weds", "wed"},  {"mon", "mon"},
      {"Tues", "tue"},       {"thur", "thu"},  {"friday", "fri"}, {"SUNDAY", "sun"},
  };
  for (const Case& c : cases) EXPECT_EQ(_normalize_weekday_alias(c.text), c.expected) << c.text;
}

TEST(DedupeWeekdayAlias, RefusesAnythingElse) {
  // Matching is on the whole word: sa is too short, saturdays merely begins with a valid alias,
  // and 6 is a position in WEEKDAY_INDEX_TO_ALIAS but no alias.
  for (const char* text : {"sa", "saturdays", "6", "", "  "}) {
    try {
      _normalize_weekday_alias(text);
      ADD_FAILURE() << "'" << text << "' was accepted";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "cron_day must be a valid weekday alias such as 'sat' or 'saturday'");
    }
  }
}

TEST(DedupeWeekdayAlias, EveryShortFormIsItsOwnAliasAndNamesItsWeekdayNumber) {
  EXPECT_EQ(WEEKDAY_INDEX_TO_ALIAS[0], "mon");
  EXPECT_EQ(WEEKDAY_INDEX_TO_ALIAS[6], "sun");
  for (std::string_view short_form : WEEKDAY_INDEX_TO_ALIAS)
    EXPECT_EQ(_normalize_weekday_alias(short_form), short_form);
}

// ---- System keys --------------------------------------------------------------------------------

TEST(DedupeSystemMetadataKeys, CoverTheLibraryKeysButNotUserPreferences) {
  for (const char* key : {"retrieved_at", "created_at", "source", "is_important",
                          "mark_important_at", "hash", "actor_id", "data"})
    EXPECT_TRUE(detail::is_system_metadata_key(key)) << key;
  // Lookup is exact and case-sensitive: Retrieved_at differs from a system key by one capital, and
  // kg_source_id merely contains source.
  for (const char* key : {"user_preferences", "Retrieved_at", "kg_source_id", "topic"})
    EXPECT_FALSE(detail::is_system_metadata_key(key)) << key;
}

}  // namespace
}  // namespace vesk_memory::dedupe
