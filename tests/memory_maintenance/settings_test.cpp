// The maintenance settings record: defaults, bounds, weekday forms, reading the environment,
// the text form and the weekly slot in the local zone.
#include "vesk_memory/memory_maintenance/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "memory_maintenance/scheduler_fixtures.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using namespace std::chrono_literals;
using scheduler_test::local;
using Fields = MemoryMaintenanceSettings::Fields;

// This error has no line naming a field, unlike the ones field_error builds, because it comes from
// a check on the finished value and not from a field bound. Both create and from_env must give
// exactly this text.
const std::string WEEKDAY_ERROR =
    "1 validation error for MemoryMaintenanceSettings\n"
    "  Value error, cron_day must be a valid weekday alias such as 'sat' or 'saturday'";

// Builds the whole text for a single failing field; the header counts one error. Two failures
// cannot be made by joining two results, so the test for several failures writes its text out in
// full.
std::string field_error(const std::string& field, const std::string& message) {
  return "1 validation error for MemoryMaintenanceSettings\n" + field + "\n  " + message;
}

// The message of the ValidationError `build` raises, or "" when it raises none.
std::string validation_message(const std::function<void()>& build) {
  // Only ValidationError is caught, so an exception of another type leaves this helper and fails
  // the calling test. Since "" means accepted, a table of cases can hold good and bad values and
  // compare one string for both.
  try {
    build();
  } catch (const host::ValidationError& e) {
    return e.message();
  }
  return "";
}

TEST(MemoryMaintenanceSettings, DefaultsAreTheDocumentedValues) {
  const MemoryMaintenanceSettings settings;
  EXPECT_FALSE(settings.retention_enabled);
  EXPECT_FALSE(settings.dedupe_enabled);
  // EXPECT_EQ compares doubles exactly, without tolerance, so the default must be the very value
  // the literal 0.65 gives.
  EXPECT_EQ(settings.similarity_threshold, 0.65);
  EXPECT_EQ(settings.cron_day, "sat");
  EXPECT_EQ(settings.cron_hour, 1);
  EXPECT_EQ(settings.cron_minute, 0);
  EXPECT_EQ(settings.max_candidates_per_anchor, 100);
  EXPECT_EQ(settings.max_target_memories, 5000);
  EXPECT_EQ(settings.lookback_days, 7);
  EXPECT_EQ(settings.retention_days, 90);
  EXPECT_FALSE(settings.enabled());
  // Going through validation with nothing set must equal plain construction. Later tests rely on
  // this when they compare a from_env result with a default object.
  EXPECT_EQ(MemoryMaintenanceSettings::create({}), settings);
}

TEST(MemoryMaintenanceSettings, EnabledWhenEitherPhaseRuns) {
  struct Case {
    bool retention;
    bool dedupe;
    bool enabled;
  };
  // The full truth table of the two switches: enabled() is false only when both are off.
  for (const Case& c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true},
                        Case{true, true, true}}) {
    const auto settings = MemoryMaintenanceSettings::create({.retention_enabled = c.retention, .dedupe_enabled = c.dedupe});
    EXPECT_EQ(settings.enabled(), c.enabled) << c.retention << " " << c.dedupe;
  }
}

// Each case changes one field and leaves the rest at their defaults, so a refusal can only come
// from that field and its message holds one error. Values come in pairs around a bound where it
// has a refused side: hour 23 passes and 24 fails, hour 0 passes and -1 fails.
TEST(MemoryMaintenanceSettings, EveryBoundIsInclusiveAndNaNIsRefused) {
  struct Case {
    const char* name;
    // A setter rather than a value, because the fields differ in type (int and double) and one
    // table has to cover them all.
    std::function<void(Fields&)> set;
    std::string error;  // "" when accepted
  };
  // NaN needs a message of its own: it compares false with both 0.0 and 1.0, so a test for "below"
  // or "above" would let it through. The lower bounds also differ between the counts: targets and
  // lookback accept 0, while candidates and retention days start at 1.
  const Case cases[] = {
      {"hour 0", [](Fields& f) { f.cron_hour = 0; }, ""},
      {"hour 23", [](Fields& f) { f.cron_hour = 23; }, ""},
      {"hour 24", [](Fields& f) { f.cron_hour = 24; }, field_error("cron_hour", "Input should be less than or equal to 23")},
      {"hour -1", [](Fields& f) { f.cron_hour = -1; }, field_error("cron_hour", "Input should be greater than or equal to 0")},
      {"minute 59", [](Fields& f) { f.cron_minute = 59; }, ""},
      {"minute 60", [](Fields& f) { f.cron_minute = 60; }, field_error("cron_minute", "Input should be less than or equal to 59")},
      {"threshold 0.0", [](Fields& f) { f.similarity_threshold = 0.0; }, ""},
      {"threshold 1.0", [](Fields& f) { f.similarity_threshold = 1.0; }, ""},
      {"threshold 1.01", [](Fields& f) { f.similarity_threshold = 1.01; },
       field_error("similarity_threshold", "Input should be less than or equal to 1.0")},
      {"threshold -0.01", [](Fields& f) { f.similarity_threshold = -0.01; },
       field_error("similarity_threshold", "Input should be greater than or equal to 0.0")},
      {"threshold NaN", [](Fields& f) { f.similarity_threshold = std::numeric_limits<double>::quiet_NaN(); },
       field_error("similarity_threshold", "Input should be a finite number")},
      {"candidates 1", [](Fields& f) { f.max_candidates_per_anchor = 1; }, ""},
      {"candidates 0", [](Fields& f) { f.max_candidates_per_anchor = 0; },
       field_error("max_candidates_per_anchor", "Input should be greater than or equal to 1")},
      {"targets 0", [](Fields& f) { f.max_target_memories = 0; }, ""},
      {"targets -1", [](Fields& f) { f.max_target_memories = -1; },
       field_error("max_target_memories", "Input should be greater than or equal to 0")},
      {"lookback 0", [](Fields& f) { f.lookback_days = 0; }, ""},
      {"lookback -1", [](Fields& f) { f.lookback_days = -1; },
       field_error("lookback_days", "Input should be greater than or equal to 0")},
      {"retention 1", [](Fields& f) { f.retention_days = 1; }, ""},
      {"retention 0", [](Fields& f) { f.retention_days = 0; },
       field_error("retention_days", "Input should be greater than or equal to 1")},
      {"counts have no upper bound", [](Fields& f) { f.retention_days = std::numeric_limits<int>::max(); }, ""},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so a bad value set by one case cannot reach the next.
    Fields fields;
    c.set(fields);
    EXPECT_EQ(validation_message([&] { MemoryMaintenanceSettings::create(fields); }), c.error) << c.name;
  }
}

// Input is trimmed, lowered in case and cut to three letters, but only when it is a known alias.
// So " SATURDAY " becomes "sat" and "thurs" becomes "thu", while "sa" is refused although
// "saturday" starts with it.
TEST(MemoryMaintenanceSettings, WeekdayIsStoredInItsShortForm) {
  struct Case {
    const char* given;
    const char* stored;  // null: refused
  };
  const Case cases[] = {{" SATURDAY ", "sat"}, {"tues", "tue"}, {"thurs", "thu"}, {"Sun", "sun"}, {"sa", nullptr}};
  for (const Case& c : cases) {
    // The null check must come before the comparison, as comparing a std::string with a null char
    // pointer is undefined behaviour.
    if (c.stored) {
      EXPECT_EQ(MemoryMaintenanceSettings::create({.cron_day = c.given}).cron_day, c.stored) << c.given;
    } else {
      EXPECT_EQ(validation_message([&] { MemoryMaintenanceSettings::create({.cron_day = c.given}); }), WEEKDAY_ERROR)
          << c.given;
    }
  }
}

// Three values are bad here, yet the count is two: the weekday "sa" is not mentioned while a field
// is out of bounds. Someone who corrects the hour and the retention days would then meet the
// weekday error on the next attempt.
TEST(MemoryMaintenanceSettings, FieldFailuresAreReportedTogetherWithoutTheWeekdayCheck) {
  const std::string message = validation_message(
      [] { MemoryMaintenanceSettings::create({.cron_day = "sa", .cron_hour = 24, .retention_days = 0}); });
  // The two entries follow the order of the fields in the record, with cron_hour before
  // retention_days, under a header in the plural.
  EXPECT_EQ(message,
            "2 validation errors for MemoryMaintenanceSettings\n"
            "cron_hour\n  Input should be less than or equal to 23\n"
            "retention_days\n  Input should be greater than or equal to 1");
}

TEST(MemoryMaintenanceSettings, TextFormListsEveryFieldInOrder) {
  // Switches print as True or False, the day stands in single quotes, and doubles print in their
  // short form, 0.65 and not 0.650000. The exact match also fixes the single spaces between
  // fields.
  EXPECT_EQ(MemoryMaintenanceSettings().to_string(),
            "retention_enabled=False dedupe_enabled=False similarity_threshold=0.65 cron_day='sat' cron_hour=1 "
            "cron_minute=0 max_candidates_per_anchor=100 max_target_memories=5000 lookback_days=7 retention_days=90");
  // The text shows the stored values, not the given ones: "Wednesday" comes out as 'wed'. Fields
  // left out here, such as cron_hour, still print with their defaults.
  const auto settings = MemoryMaintenanceSettings::create(
      {.retention_enabled = true, .similarity_threshold = 0.8, .cron_day = "Wednesday", .cron_minute = 30});
  EXPECT_EQ(settings.to_string(),
            "retention_enabled=True dedupe_enabled=False similarity_threshold=0.8 cron_day='wed' cron_hour=1 "
            "cron_minute=30 max_candidates_per_anchor=100 max_target_memories=5000 lookback_days=7 retention_days=90");
}

// ---- Environment ----------------------------------------------------------------------------

TEST(MemoryMaintenanceSettingsFromEnv, AGivenMapIsTheOnlySource) {
  // Variables of the process that must not be read when a map is given, even an empty one.
  test_support::ScopedEnv process{{"MEMORY_RETENTION_ENABLED", "1"}, {"MEMORY_RETENTION_CRON_HOUR", "5"}};
  // The map type is spelled out so that this is the call with an empty map and not the call
  // without an argument. Equality with the defaults shows that neither the switch nor the hour 5
  // came through from the process.
  EXPECT_EQ(MemoryMaintenanceSettings::from_env(std::map<std::string, std::string>{}), MemoryMaintenanceSettings());

  // The same variables are now read without a map. This also proves that they were really set,
  // without which the check above would pass for nothing.
  const auto from_process = MemoryMaintenanceSettings::from_env();
  EXPECT_TRUE(from_process.retention_enabled);
  EXPECT_EQ(from_process.cron_hour, 5);
}

// Text that is no number falls back to the default without an error: "", "noon" and "1.5" all
// leave the hour at 1. This differs from a number that parses but lies outside its bounds, which
// the next test expects to fail.
TEST(MemoryMaintenanceSettingsFromEnv, EachVariableIsReadByItsRule) {
  struct Case {
    const char* variable;
    const char* value;
    // Given as Fields and passed through create, so a row names only what its variable changes; {}
    // means the value has no effect.
    Fields expected;
  };
  // Spaces around a value are ignored and switch words may be in upper case. Underscores between
  // digits are accepted, so "1_000" gives 1000 days.
  const Case cases[] = {
      {"MEMORY_RETENTION_ENABLED", " YES ", {.retention_enabled = true}},
      {"MEMORY_RETENTION_ENABLED", "false", {}},
      {"MEMORY_RETENTION_ENABLED", "", {}},
      {"MEMORY_DEDUP_ENABLED", "on", {.dedupe_enabled = true}},
      {"MEMORY_RETENTION_CRON_HOUR", "", {}},
      {"MEMORY_RETENTION_CRON_HOUR", "noon", {}},
      {"MEMORY_RETENTION_CRON_HOUR", "1.5", {}},
      {"MEMORY_RETENTION_CRON_HOUR", " 3 ", {.cron_hour = 3}},
      {"MEMORY_RETENTION_CRON_MINUTE", "45", {.cron_minute = 45}},
      {"MEMORY_DEDUP_SIMILARITY_THRESHOLD", "0.8", {.similarity_threshold = 0.8}},
      {"MEMORY_DEDUP_SIMILARITY_THRESHOLD", "high", {}},
      {"MEMORY_RETENTION_CRON_DAY", "sunday", {.cron_day = "sun"}},
      {"MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR", "7", {.max_candidates_per_anchor = 7}},
      {"MEMORY_DEDUP_MAX_TARGET_MEMORIES", "0", {.max_target_memories = 0}},
      {"MEMORY_DEDUP_LOOKBACK_DAYS", "30", {.lookback_days = 30}},
      {"MEMORY_RETENTION_DAYS", "1_000", {.retention_days = 1000}},
  };
  for (const Case& c : cases) {
    const auto settings = MemoryMaintenanceSettings::from_env(std::map<std::string, std::string>{{c.variable, c.value}});
    // The whole record is compared, so a variable that also changed a field it does not own would
    // fail its row.
    EXPECT_EQ(settings, MemoryMaintenanceSettings::create(c.expected)) << c.variable << "='" << c.value << "'";
  }
}

// The fallback to defaults covers only text that cannot be parsed. "24" is a valid integer, so it
// reaches the bound check and raises; "nan" parses as a double and is stopped by the finite check.
TEST(MemoryMaintenanceSettingsFromEnv, NumbersOutsideTheBoundsAndAnEmptyDayFail) {
  struct Case {
    const char* variable;
    const char* value;
    std::string error;
  };
  // An empty or blank day fails, while an empty hour means the default. A variable set to "" is
  // therefore not treated the same for every field.
  const Case cases[] = {
      {"MEMORY_RETENTION_CRON_HOUR", "24", field_error("cron_hour", "Input should be less than or equal to 23")},
      {"MEMORY_RETENTION_CRON_HOUR", "-1", field_error("cron_hour", "Input should be greater than or equal to 0")},
      {"MEMORY_DEDUP_SIMILARITY_THRESHOLD", "1.5",
       field_error("similarity_threshold", "Input should be less than or equal to 1.0")},
      {"MEMORY_DEDUP_SIMILARITY_THRESHOLD", "nan", field_error("similarity_threshold", "Input should be a finite number")},
      // Beyond the int fields' width: refused by name rather than cut to another number.
      {"MEMORY_DEDUP_MAX_TARGET_MEMORIES", "3000000000",
       field_error("max_target_memories", "Input should be less than or equal to 2147483647")},
      {"MEMORY_RETENTION_CRON_DAY", "", WEEKDAY_ERROR},
      {"MEMORY_RETENTION_CRON_DAY", "  ", WEEKDAY_ERROR},
  };
  for (const Case& c : cases) {
    // One variable for each case, so the error text can only come from the value under test.
    const std::map<std::string, std::string> env{{c.variable, c.value}};
    EXPECT_EQ(validation_message([&] { MemoryMaintenanceSettings::from_env(env); }), c.error)
        << c.variable << "='" << c.value << "'";
  }
}

// Settings that would do nothing, or merge what is no duplicate, are said at the default level:
// each case gives the environment and the warning lines it must bring (and no other).
TEST(MemoryMaintenanceSettingsFromEnv, SettingsThatDoNothingOrMergeEverythingAreNamed) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> warnings;
  };
  // The complete line, compared word for word. The value appears as 0.0 even when the environment
  // gave "0", since it is printed from the parsed double.
  const std::string threshold_zero =
      "memory_maintenance_settings_threshold_merges_everything similarity_threshold=0.0 cause=every two memories "
      "of one owner are at least that similar, so a dedupe run merges unrelated memories into one; a threshold "
      "such as 0.65 merges near-duplicates only";
  // Builds the line for a name that resembles a known variable. The unknown name appears twice and
  // so does the suggested one, so all four places must change together if the wording does.
  auto unknown = [](const std::string& name, const std::string& meant) {
    return "memory_maintenance_env_unknown variable=" + name + " probably_meant=" + meant +
           " cause=the library reads no variable " + name +
           ", so it changes nothing; the maintenance settings are read from " + meant + " and its family";
  };
  // The case with a threshold of 0 leaves the dedupe switch off and still expects the warning, so
  // it does not wait for dedupe to be enabled. The last case shows the limits: MEMORY_PROVIDER
  // shares the MEMORY_ prefix but brings no line, and a threshold of 0.9 is accepted silently.
  const Case cases[] = {
      {"retention switch misspelt", {{"MEMORY_RETENTION_ENABLE", "1"}},
       {unknown("MEMORY_RETENTION_ENABLE", "MEMORY_RETENTION_ENABLED")}},
      {"dedupe switch with the verb's spelling", {{"MEMORY_DEDUPE_ENABLED", "1"}},
       {unknown("MEMORY_DEDUPE_ENABLED", "MEMORY_DEDUP_ENABLED")}},
      {"threshold name cut short", {{"MEMORY_DEDUP_THRESHOLD", "0.9"}},
       {unknown("MEMORY_DEDUP_THRESHOLD", "MEMORY_DEDUP_SIMILARITY_THRESHOLD")}},
      {"a threshold of 0", {{"MEMORY_DEDUP_SIMILARITY_THRESHOLD", "0"}}, {threshold_zero}},
      {"known names and another family's", {{"MEMORY_RETENTION_ENABLED", "1"}, {"MEMORY_PROVIDER", "mem0"},
                                            {"MEMORY_DEDUP_SIMILARITY_THRESHOLD", "0.9"}}, {}},
  };
  for (const Case& c : cases) {
    // Created inside the loop so that each case sees only its own lines; a shared capture would
    // carry warnings from one case into the next.
    test_support::LogCapture logs("vesk_memory.memory_maintenance.settings");
    (void)MemoryMaintenanceSettings::from_env(c.env);
    // Comparing the whole vector checks the number and order of the lines as well as their text,
    // so an extra warning fails too.
    EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning), c.warnings) << c.name;
  }
  // Built in code, not from the environment: said the same way.
  test_support::LogCapture logs("vesk_memory.memory_maintenance.settings");
  (void)MemoryMaintenanceSettings::create({.dedupe_enabled = true, .similarity_threshold = 0.0});
  EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning), std::vector<std::string>{threshold_zero});
}

// ---- Weekly slot ----------------------------------------------------------------------------

class MemoryMaintenanceSettingsSlot : public ::testing::TestWithParam<const char*> {
 protected:
  // Declared first, because members are built in this order: the zone is in force before the
  // settings exist and before a test body turns local times into instants. It lasts until the
  // fixture is destroyed.
  test_support::ScopedEnv _zone{{"TZ", GetParam()}};
  // Both phases are off in this record, so the tests below also show that the slot functions work
  // from day, hour and minute alone and do not ask enabled().
  const MemoryMaintenanceSettings _settings;  // Saturday 01:00
};

// 12 December 2026 is a Saturday. The slot is open from 01:00:00 up to, but not including,
// 01:01:00: the last microsecond of the minute still counts and 01:01 does not. Friday at the same
// hour shows that the weekday is checked too.
TEST_P(MemoryMaintenanceSettingsSlot, ShouldRunForTheWholeSlotMinuteOnly) {
  struct Case {
    const char* name;
    host::UtcTime at;
    bool expected;
  };
  const Case cases[] = {
      {"Sat 01:00:00", local(2026, 12, 12, 1, 0), true},
      {"Sat 01:00:59.999999", local(2026, 12, 12, 1, 0, 59'999'999us), true},
      {"Sat 01:01", local(2026, 12, 12, 1, 1), false},
      {"Sat 00:59:59", local(2026, 12, 12, 0, 59, 59s), false},
      {"Fri 01:00", local(2026, 12, 11, 1, 0), false},
      {"next Sat 01:00", local(2026, 12, 19, 1, 0), true},
  };
  for (const Case& c : cases) EXPECT_EQ(_settings.should_run_at(c.at), c.expected) << c.name;
}

// The result is the start of the slot, not the time asked about: 01:00:30.5 and 23:59 both give
// 01:00:00. Before the slot, and from midnight on, there is no value, so a missed Saturday is not
// reported on Sunday.
TEST_P(MemoryMaintenanceSettingsSlot, ScheduledRunAtGivesTheSlotFromItsMinuteToMidnight) {
  // Holds the wall time together with its offset. The offset is taken from the zone in force, so
  // the same expectation serves both zones of the suite.
  const host::LocalDateTime slot{std::chrono::local_days{2026y / 12 / 12} + 1h, host::to_local(local(2026, 12, 12, 1, 0)).utc_offset};
  struct Case {
    const char* name;
    host::UtcTime at;
    std::optional<host::LocalDateTime> expected;
  };
  const Case cases[] = {
      {"Sat 00:59", local(2026, 12, 12, 0, 59), std::nullopt},
      {"Sat 01:00:00", local(2026, 12, 12, 1, 0), slot},
      {"Sat 01:00:30.5", local(2026, 12, 12, 1, 0, 30'500'000us), slot},
      {"Sat 23:59", local(2026, 12, 12, 23, 59), slot},
      {"Sun 00:30", local(2026, 12, 13, 0, 30), std::nullopt},
      {"Wed 12:00", local(2026, 12, 9, 12, 0), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(_settings.scheduled_run_at(c.at), c.expected) << c.name;
}

// "Ahead" is strict. At 01:00 exactly, should_run_at is true while the next run is already the
// 19th, so a caller that only waits for next_run_at would pass over a slot that is open now.
TEST_P(MemoryMaintenanceSettingsSlot, NextRunAtIsTheFirstSlotAhead) {
  // The offset is looked up for the target day itself, not for the moment the case starts from.
  const auto slot_on = [](int day) {
    return host::LocalDateTime{std::chrono::local_days{2026y / 12 / day} + 1h,
                               host::to_local(local(2026, 12, day, 1, 0)).utc_offset};
  };
  struct Case {
    const char* name;
    host::UtcTime at;
    host::LocalDateTime expected;
  };
  const Case cases[] = {
      {"Wed: this Saturday", local(2026, 12, 9, 12, 0), slot_on(12)},
      {"Sat 00:59: an hour ahead", local(2026, 12, 12, 0, 59), slot_on(12)},
      // The slot reached (or set minutes ago) is behind: the next is a week away.
      {"Sat 01:00: next week", local(2026, 12, 12, 1, 0), slot_on(19)},
      {"Sat 01:20: next week", local(2026, 12, 12, 1, 20), slot_on(19)},
  };
  for (const Case& c : cases) EXPECT_EQ(_settings.next_run_at(c.at), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Zones, MemoryMaintenanceSettingsSlot, ::testing::Values("UTC", "Asia/Jakarta"));

TEST(MemoryMaintenanceSettingsSlotZone, TheSlotIsJudgedInLocalTime) {
  // Jakarta is seven hours ahead of UTC all year.
  test_support::ScopedEnv zone{{"TZ", "Asia/Jakarta"}};
  const MemoryMaintenanceSettings settings;
  // Builds the instant directly from the UTC calendar, unlike local, which goes through the TZ
  // zone. The cases can then state a UTC time and expect a Jakarta answer.
  const auto utc = [](int day, int hour) {
    return host::UtcTime{std::chrono::sys_days{2026y / 12 / day} + std::chrono::hours(hour)};
  };
  EXPECT_FALSE(settings.should_run_at(utc(12, 1)));  // Saturday 08:00 in Jakarta
  EXPECT_TRUE(settings.should_run_at(utc(11, 18)));  // Friday 18:00 UTC is Saturday 01:00 there
  // 18:00 UTC on the 11th plus seven hours is 01:00 on the 12th, so the date of the slot must be
  // the local one. Taking the date in UTC would give Friday and no slot.
  EXPECT_EQ(settings.scheduled_run_at(utc(11, 18)),
            (host::LocalDateTime{std::chrono::local_days{2026y / 12 / 12} + 1h, 7h}));
}

// The slot at 01:00 lies before the change and noon lies after it. On 25 October the clock stood
// at +2h at 01:00, but asked at noon the slot is reported with +1h; on 29 March it is +2h instead
// of +1h. The offset therefore follows the moment asked about, not the slot.
TEST(MemoryMaintenanceSettingsSlotZone, OnAnOffsetChangeDayTheSlotKeepsTheCurrentOffset) {
  test_support::ScopedEnv zone{{"TZ", "Europe/Berlin"}};
  struct Case {
    const char* name;
    std::chrono::local_days day;  // a Sunday on which Berlin's offset changes at 02:00/03:00
    std::chrono::seconds offset_at_noon;
  };
  const Case cases[] = {
      {"summer time ends", std::chrono::local_days{2026y / 10 / 25}, 1h},
      {"summer time begins", std::chrono::local_days{2026y / 3 / 29}, 2h},
  };
  const auto settings = MemoryMaintenanceSettings::create({.retention_enabled = true, .cron_day = "sun"});
  for (const Case& c : cases) {
    // Noon is well clear of the hour that is repeated in autumn or skipped in spring, so this
    // local time maps to exactly one instant.
    const host::UtcTime noon = host::local_to_utc(c.day + 12h);
    // Checks the zone rules before the settings. If the host did not apply Berlin's change, the
    // test stops here instead of blaming scheduled_run_at.
    ASSERT_EQ(host::to_local(noon).utc_offset, c.offset_at_noon) << c.name;
    EXPECT_EQ(settings.scheduled_run_at(noon), (host::LocalDateTime{c.day + 1h, c.offset_at_noon})) << c.name;
  }
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
