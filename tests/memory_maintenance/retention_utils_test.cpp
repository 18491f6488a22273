/*
 * Checks how a memory's retention time is worked out from its metadata. One table of metadata and
 * expected resolutions drives a single parameterised test, which puts each row through two entry
 * points: the full resolution and the one that yields the time alone. A readable `retrieved_at`
 * marker competes with the write times and the latest wins; an unreadable one gives no time and
 * sets a flag; with no marker, both write times are needed.
 */
#include "vesk_memory/memory_maintenance/retention_utils.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace vesk_memory::memory_maintenance {
namespace {

using namespace std::chrono;
using host::Json;

// Adds clock parts to a calendar date, down to the microsecond: utc_at(2024, 5, 1, 10, 0, 0, 250)
// is 10:00:00.000250 UTC. The date is not checked, so day 30 of February 2024 would come out as 1
// March.
host::UtcTime utc_at(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0, int us = 0) {
  return host::UtcTime{sys_days{year{y} / month{m} / day{d}}} + hours{h} + minutes{min} +
         seconds{s} + microseconds{us};
}

// Both times are readable, so a resolver that fell back to them past a bad marker would answer
// 2024-03-01 and fail the kInvalidMarker cases.
const Json kGoodLegacy = {{"created_at", "2024-01-01T00:00:00Z"},
                          {"updated_at", "2024-03-01T00:00:00Z"}};

// Works on a copy, so the shared constant stays as it is. Keys in `extra` win over those of the
// same name, and new ones are added beside them.
Json with_legacy(Json extra) {
  Json metadata = kGoodLegacy;
  metadata.update(extra);
  return metadata;
}

struct TimestampCase {
  // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::optional<Json> metadata;
  RetentionTimestampResolution expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TimestampCase; failures then show the case's name instead of raw bytes.
void PrintTo(const TimestampCase& c, std::ostream* os) { *os << c.name; }

class RetentionTimestamp : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(RetentionTimestamp, Resolves) {
  const TimestampCase& c = GetParam();
  EXPECT_EQ(resolve_retention_timestamp(c.metadata), c.expected);
  // Takes a pointer, with null for absent metadata. It returns no flag, so an invalid marker and
  // an unusable row both come out as a missing time.
  EXPECT_EQ(resolve_retention_reference_timestamp(c.metadata ? &*c.metadata : nullptr),
            c.expected.reference_timestamp);
}

const RetentionTimestampResolution kInvalidMarker{.reference_timestamp = std::nullopt,
                                                  .has_invalid_retrieved_at = true};
// For rows with no marker and no usable pair of write times; each field keeps its default.
const RetentionTimestampResolution kUnusable{};

// Offsets are carried through to UTC: 12:00 at +02:00 is 10:00, while 23:00 at -05:00 on
// 9999-12-31 would be 04:00 in year 10000 and so counts as unreadable. A bad `updated_at` is
// ignored beside a good marker, but without one it makes the row unusable even though `created_at`
// is readable.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetentionTimestamp,
    ::testing::Values(
        TimestampCase{"Absent", std::nullopt, kUnusable},
        TimestampCase{"Empty", Json::object(), kUnusable},
        TimestampCase{"NotAMapping", Json::array({"2024-05-01"}), kUnusable},
        // A readable marker counts with the row's writes: the latest of them decides.
        TimestampCase{"MarkerLaterThanWrites",
                      Json{{"retrieved_at", "2024-05-01T10:00:00Z"},
                           {"created_at", "2024-03-01T00:00:00Z"},
                           {"updated_at", "2024-04-01T00:00:00Z"}},
                      {utc_at(2024, 5, 1, 10)}},
        TimestampCase{"UpdateAfterMarker",
                      Json{{"retrieved_at", "2024-05-01T10:00:00Z"},
                           {"created_at", "2024-03-01T00:00:00Z"},
                           {"updated_at", "2024-07-01T00:00:00Z"}},
                      {utc_at(2024, 7, 1)}},
        TimestampCase{"CreationAfterMarker",
                      Json{{"retrieved_at", "2024-05-01T10:00:00Z"}, {"created_at", "2024-06-01T00:00:00Z"}},
                      {utc_at(2024, 6, 1)}},
        // An unreadable write time is passed over; the marker still stands.
        TimestampCase{"MarkerBesideUnreadableUpdate",
                      Json{{"retrieved_at", "2024-05-01T10:00:00Z"}, {"updated_at", "soon"}},
                      {utc_at(2024, 5, 1, 10)}},
        TimestampCase{"MarkerOffset", Json{{"retrieved_at", "2024-05-01T12:00:00+02:00"}},
                      {utc_at(2024, 5, 1, 10)}},
        TimestampCase{"MarkerNoOffsetIsUtc", Json{{"retrieved_at", "2024-05-01T10:00:00"}},
                      {utc_at(2024, 5, 1, 10)}},
        TimestampCase{"MarkerDateAlone", Json{{"retrieved_at", "2024-05-01"}}, {utc_at(2024, 5, 1)}},
        TimestampCase{"MarkerPadded", Json{{"retrieved_at", " \t2024-05-01T10:00:00Z \n"}},
                      {utc_at(2024, 5, 1, 10)}},
        TimestampCase{"MarkerSpaceAndFraction",
                      Json{{"retrieved_at", "2024-05-01 10:00:00.000250Z"}},
                      {utc_at(2024, 5, 1, 10, 0, 0, 250)}},
        // An unreadable marker never falls back to good legacy times.
        TimestampCase{"MarkerWord", with_legacy({{"retrieved_at", "yesterday"}}), kInvalidMarker},
        TimestampCase{"MarkerEmpty", with_legacy({{"retrieved_at", ""}}), kInvalidMarker},
        TimestampCase{"MarkerBlanks", with_legacy({{"retrieved_at", "   "}}), kInvalidMarker},
        TimestampCase{"MarkerNull", with_legacy({{"retrieved_at", nullptr}}), kInvalidMarker},
        TimestampCase{"MarkerEpochNumber", with_legacy({{"retrieved_at", 1714557600}}),
                      kInvalidMarker},
        TimestampCase{"MarkerBoolean", with_legacy({{"retrieved_at", true}}), kInvalidMarker},
        // An offset that pushes the instant past the calendar's end cannot be judged.
        TimestampCase{"MarkerPastYear9999", with_legacy({{"retrieved_at", "9999-12-31T23:00:00-05:00"}}),
                      kInvalidMarker},
        TimestampCase{"MarkerBeforeYear1", with_legacy({{"retrieved_at", "0001-01-01T00:30:00+01:00"}}),
                      kInvalidMarker},
        // Without a marker: the later of creation and update, as instants.
        TimestampCase{"LegacyLaterUpdate", kGoodLegacy, {utc_at(2024, 3, 1)}},
        TimestampCase{"LegacySwapped",
                      Json{{"created_at", "2024-03-01T00:00:00Z"},
                           {"updated_at", "2024-01-01T00:00:00Z"}},
                      {utc_at(2024, 3, 1)}},
        // 04:00 at +05:00 is 23:00 UTC the day before: earlier than the update at 00:30 UTC,
        // though its clock reading is later.
        TimestampCase{"LegacyComparedAsInstants",
                      Json{{"created_at", "2024-01-01T04:00:00+05:00"},
                           {"updated_at", "2024-01-01T00:30:00Z"}},
                      {utc_at(2024, 1, 1, 0, 30)}},
        TimestampCase{"LegacyCreatedOnly", Json{{"created_at", "2024-01-01T00:00:00Z"}}, kUnusable},
        TimestampCase{"LegacyUpdatedMalformed",
                      Json{{"created_at", "2024-01-01T00:00:00Z"}, {"updated_at", "soon"}},
                      kUnusable},
        TimestampCase{"LegacyUpdatedNumber",
                      Json{{"created_at", "2024-01-01T00:00:00Z"}, {"updated_at", 1704067200}},
                      kUnusable}),
    [](const ::testing::TestParamInfo<TimestampCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk_memory::memory_maintenance
