// The stand-in against the Elasticsearch reference (8.x), value by value: how a date field
// reads a value under its format, and which points a double field holds and a term or range
// finds. Each row names the reference page it comes from, so a reader can check the stand-in
// against the documentation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "standin_fixture.hpp"

namespace elasticsearch::testing {
namespace {

using FidelityIds = std::vector<std::string>;

constexpr const char* DATE_FORMAT_PAGE =
    "https://www.elastic.co/guide/en/elasticsearch/reference/8.17/mapping-date-format.html";
constexpr const char* DATE_TYPE_PAGE = "https://www.elastic.co/guide/en/elasticsearch/reference/8.17/date.html";
constexpr const char* NUMBER_PAGE = "https://www.elastic.co/guide/en/elasticsearch/reference/8.17/number.html";

// ---- Dates ---------------------------------------------------------------------------------

struct DateReadingCase {
  const char* name;
  const char* format;
  host::Json value;
  // The instant read, in milliseconds since the epoch; nothing when the field cannot read it.
  std::optional<std::int64_t> instant;
  const char* reference;
};

constexpr const char* STRICT = "strict_date_optional_time";
constexpr const char* STRICT_OR_MILLIS = "strict_date_optional_time||epoch_millis";

const DateReadingCase DATE_READING_CASES[] = {
    // "A generic ISO datetime parser, where the date must include the year at a minimum, and
    // the time (separated by T), is optional"; strict: 4, 2 and 2 digits exactly.
    {"YearAlone", STRICT, "2024", 1704067200000LL, DATE_FORMAT_PAGE},
    {"YearAndMonth", STRICT, "2024-06", 1717200000000LL, DATE_FORMAT_PAGE},
    {"WholeDate", STRICT, "2024-06-15", 1718409600000LL, DATE_FORMAT_PAGE},
    {"HourWithoutMinutes", STRICT, "2024-01-01T10", 1704103200000LL, DATE_FORMAT_PAGE},
    {"HourAndMinutes", STRICT, "2024-01-01T10:30", 1704105000000LL, DATE_FORMAT_PAGE},
    {"DotFraction", STRICT, "2024-01-01T10:30:15.5", 1704105015500LL, DATE_FORMAT_PAGE},
    {"CommaFraction", STRICT, "2024-01-01T10:30:15,5", 1704105015500LL, DATE_FORMAT_PAGE},
    // A date field keeps milliseconds; finer digits are dropped (date_nanos keeps them).
    {"NanosecondsKeptToTheMillisecond", STRICT, "2024-01-01T10:30:15.123456789", 1704105015123LL,
     DATE_TYPE_PAGE},
    {"OffsetWithColon", STRICT, "2024-01-01T10:00+01:00", 1704099600000LL, DATE_FORMAT_PAGE},
    {"OffsetWithoutColon", STRICT, "2024-01-01T10:00+0100", 1704099600000LL, DATE_FORMAT_PAGE},
    {"OffsetInHours", STRICT, "2024-01-01T10:00-05", 1704121200000LL, DATE_FORMAT_PAGE},
    {"Zulu", STRICT, "2024-01-01T10:00:00Z", 1704103200000LL, DATE_FORMAT_PAGE},
    {"LeapDay", STRICT, "2024-02-29", 1709164800000LL, DATE_FORMAT_PAGE},
    // Strict: "a date like 5/11/1 would be considered invalid".
    {"TwoDigitYear", STRICT, "24-01-01", std::nullopt, DATE_FORMAT_PAGE},
    {"ThreeDigitYear", STRICT, "999-01-01", std::nullopt, DATE_FORMAT_PAGE},
    {"FiveDigitYear", STRICT, "20240-01-01", std::nullopt, DATE_FORMAT_PAGE},
    {"SignedYear", STRICT, "+2024-01-01", std::nullopt, DATE_FORMAT_PAGE},
    {"FiveDigitYearAlone", STRICT, "20240", std::nullopt, DATE_FORMAT_PAGE},
    {"OneDigitMonth", STRICT, "2024-1-01", std::nullopt, DATE_FORMAT_PAGE},
    {"NoSuchDay", STRICT, "2024-02-30", std::nullopt, DATE_FORMAT_PAGE},
    {"NoSuchHour", STRICT, "2024-01-01T25:00", std::nullopt, DATE_FORMAT_PAGE},
    {"SpaceForT", STRICT, "2024-01-01 10:00", std::nullopt, DATE_FORMAT_PAGE},
    {"TenFractionDigits", STRICT, "2024-01-01T10:30:15.1234567890", std::nullopt, DATE_FORMAT_PAGE},
    {"Word", STRICT, "yesterday", std::nullopt, DATE_FORMAT_PAGE},
    // A number given to a date field is read through the field's formats, in turn ("each
    // format will be tried in turn until a matching format is found"): a text format reads its
    // text, so 2024 is a year; only epoch_millis reads milliseconds.
    {"NumberIsAYearToTheTextFormat", STRICT, 2024, 1704067200000LL, DATE_TYPE_PAGE},
    {"MillisecondsAreNoDateToTheTextFormat", STRICT, 1704067200000LL, std::nullopt, DATE_TYPE_PAGE},
    {"FractionalNumberIsNoDate", STRICT, 2024.5, std::nullopt, DATE_TYPE_PAGE},
    {"MillisecondsUnderEpochMillis", STRICT_OR_MILLIS, 1704067200000LL, 1704067200000LL, DATE_TYPE_PAGE},
    {"MillisecondTextUnderEpochMillis", STRICT_OR_MILLIS, "1704067200000", 1704067200000LL,
     DATE_TYPE_PAGE},
    {"FourDigitsAreAYearBeforeMilliseconds", STRICT_OR_MILLIS, 2024, 1704067200000LL, DATE_TYPE_PAGE},
    {"EpochMillisAlone", "epoch_millis", 1704067200000LL, 1704067200000LL, DATE_TYPE_PAGE},
    {"EpochMillisAloneReadsNoText", "epoch_millis", "2024-01-01", std::nullopt, DATE_TYPE_PAGE},
};

class DateReading : public ::testing::TestWithParam<DateReadingCase> {
 protected:
  test_support::ElasticsearchServer server;
  Elasticsearch es{{.hosts = {server.base_url()}}};
};

// The value is indexed into a date field of the row's format that ignores what it cannot read
// (ignore_malformed), then found by exists, named in _ignored, and sorted on: "the sort values
// that are returned are all in milliseconds-since-the-epoch".
TEST_P(DateReading, TheFieldReadsTheValueAsTheReferenceDoes) {
  const DateReadingCase& c = GetParam();
  SCOPED_TRACE(c.reference);
  server.create_index(
      "dates", {{"mappings", {{"properties", {{"when", {{"type", "date"}, {"format", c.format}, {"ignore_malformed", true}}}}}}}});
  server.put_document("dates", "d", {{"when", c.value}});
  const auto hits = [&](const Json& query) {
    return es.search({.index = "dates", .body = {{"query", query}, {"sort", {"when"}}}}).body["hits"]["hits"];
  };
  const Json present = hits({{"exists", {{"field", "when"}}}});
  EXPECT_EQ(present.size(), c.instant ? 1u : 0u);
  EXPECT_EQ(hits({{"term", {{"_ignored", "when"}}}}).size(), c.instant ? 0u : 1u);
  if (c.instant && present.size() == 1) EXPECT_EQ(present[0]["sort"][0], *c.instant);
}

INSTANTIATE_TEST_SUITE_P(StandInFidelity, DateReading, ::testing::ValuesIn(DATE_READING_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A range bound on a date field is read by the same formats; one no format reads fails the
// search with the cluster's parse error.
// https://www.elastic.co/guide/en/elasticsearch/reference/8.17/query-dsl-range-query.html
TEST(StandInFidelityDates, RangeBoundsAreReadByTheFieldsFormats) {
  test_support::ElasticsearchServer server;
  Elasticsearch es{{.hosts = {server.base_url()}}};
  server.create_index("dates", {{"mappings", {{"properties", {{"when", {{"type", "date"}, {"format", STRICT}}}}}}}});
  server.put_document("dates", "june", {{"when", "2024-06-15T12:00:00Z"}});
  server.put_document("dates", "may", {{"when", "2024-05-01"}});
  const auto ids = [&](const Json& bounds) {
    FidelityIds out;
    const Json hits = es.search({.index = "dates", .body = {{"query", {{"range", {{"when", bounds}}}}}, {"sort", {"when"}}}})
                          .body["hits"]["hits"];
    for (const auto& hit : hits) out.push_back(hit["_id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids({{"gte", "2024-06"}}), (FidelityIds{"june"}));
  EXPECT_EQ(ids({{"lt", "2024-06-15T13+0100"}}), (FidelityIds{"may"}));
  EXPECT_EQ(ids({{"gte", "2024"}, {"lte", "2024-06-15T12"}}), (FidelityIds{"may", "june"}));
  try {
    ids({{"gte", "soon"}});
    ADD_FAILURE() << "an unreadable bound is refused";
  } catch (const BadRequestError& e) {
    EXPECT_EQ(e.body()["error"]["type"], "parse_exception");
  }
}

// A keyword sub-field of a date field indexes the same value a second way ("it is often useful
// to index the same field in different ways"): the text as given, a number's text too, whatever
// instant the date field reads. A value no format of the date field reads fails the whole
// document, as the field does not ignore malformed values by default.
// https://www.elastic.co/guide/en/elasticsearch/reference/8.17/multi-fields.html
// https://www.elastic.co/guide/en/elasticsearch/reference/8.17/ignore-malformed.html
TEST(StandInFidelityDates, AKeywordSubFieldHoldsEachValuesText) {
  test_support::ElasticsearchServer server;
  Elasticsearch es{{.hosts = {server.base_url()}}};
  server.create_index(
      "dates",
      {{"mappings",
        {{"properties",
          {{"when", {{"type", "date"}, {"format", STRICT_OR_MILLIS}, {"fields", {{"text", {{"type", "keyword"}}}}}}}}}}}});
  es.index({.index = "dates", .id = "year-text", .document = {{"when", "2024"}}});
  es.index({.index = "dates", .id = "year-number", .document = {{"when", 2024}}});
  es.index({.index = "dates", .id = "full", .document = {{"when", "2024-01-01T00:00:00Z"}}});
  es.index({.index = "dates", .id = "millis", .document = {{"when", 1704067200000LL}}});
  es.indices().refresh({.index = "dates"});
  const auto ids = [&](const Json& query) {
    FidelityIds out;
    const Json hits = es.search({.index = "dates", .body = {{"query", query}}}).body["hits"]["hits"];
    for (const auto& hit : hits) out.push_back(hit["_id"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  // One instant to the date field, three texts to its sub-field.
  EXPECT_EQ(ids({{"term", {{"when", "2024-01-01T00:00:00.000Z"}}}}),
            (FidelityIds{"full", "millis", "year-number", "year-text"}));
  EXPECT_EQ(ids({{"term", {{"when.text", "2024"}}}}), (FidelityIds{"year-number", "year-text"}));
  EXPECT_EQ(ids({{"term", {{"when.text", "1704067200000"}}}}), (FidelityIds{"millis"}));
  EXPECT_EQ(ids({{"wildcard", {{"when.text", {{"value", "????"}}}}}}), (FidelityIds{"year-number", "year-text"}));
  try {
    es.index({.index = "dates", .id = "word", .document = {{"when", "soon"}}});
    ADD_FAILURE() << "a value the date field cannot read is refused";
  } catch (const BadRequestError& e) {
    EXPECT_EQ(e.body()["error"]["type"], "document_parsing_exception") << e.body().dump();
  }
  EXPECT_EQ(ids({{"match_all", Json::object()}}).size(), 4u) << "the refused document is not stored";
}

// ---- Doubles -------------------------------------------------------------------------------

struct DoublePointCase {
  const char* name;
  Json query;
  FidelityIds expected;
};

// Rows: "negative zero" -0.0, "positive zero" +0.0, "half" 0.5, "minus half" -0.5, and the
// same values in a long field (which holds no signed zero).
const DoublePointCase DOUBLE_POINT_CASES[] = {
    // "-0.0 and +0.0 are different values ... a term query on -0.0 will not match +0.0 and
    // vice-versa."
    {"TermPositiveZero", {{"term", {{"d", 0.0}}}}, {"positive zero"}},
    {"TermNegativeZero", {{"term", {{"d", -0.0}}}}, {"negative zero"}},
    {"TermWholeZeroIsPositive", {{"term", {{"d", 0}}}}, {"positive zero"}},
    {"TermsBothZeros", {{"terms", {{"d", {-0.0, 0.0}}}}}, {"negative zero", "positive zero"}},
    // "if the upper bound is -0.0 then +0.0 will not match, and if the lower bound is +0.0
    // then -0.0 will not match"; -0.0 is the point just below +0.0.
    {"GreaterThanNegativeZeroHoldsPositiveZero", {{"range", {{"d", {{"gt", -0.0}}}}}}, {"half", "positive zero"}},
    {"AtLeastPositiveZeroLeavesNegativeZero", {{"range", {{"d", {{"gte", 0.0}}}}}}, {"half", "positive zero"}},
    {"AtLeastNegativeZeroHoldsBoth", {{"range", {{"d", {{"gte", -0.0}}}}}}, {"half", "negative zero", "positive zero"}},
    {"GreaterThanPositiveZero", {{"range", {{"d", {{"gt", 0.0}}}}}}, {"half"}},
    {"AtMostNegativeZeroLeavesPositiveZero", {{"range", {{"d", {{"lte", -0.0}}}}}}, {"minus half", "negative zero"}},
    {"LessThanPositiveZeroHoldsNegativeZero", {{"range", {{"d", {{"lt", 0.0}}}}}}, {"minus half", "negative zero"}},
    {"LessThanNegativeZero", {{"range", {{"d", {{"lt", -0.0}}}}}}, {"minus half"}},
    {"AtMostPositiveZeroHoldsBoth", {{"range", {{"d", {{"lte", 0.0}}}}}}, {"minus half", "negative zero", "positive zero"}},
    // Whole-number types hold one zero, and cut fractions towards it (coerce, on by default:
    // https://www.elastic.co/guide/en/elasticsearch/reference/8.17/coerce.html).
    {"LongHoldsOneZero", {{"term", {{"l", -0.0}}}}, {"half", "minus half", "negative zero", "positive zero"}},
};

class DoublePoints : public ::testing::TestWithParam<DoublePointCase> {
 protected:
  DoublePoints() {
    server.create_index("points", {{"mappings", {{"properties", {{"d", {{"type", "double"}}}, {"l", {{"type", "long"}}}}}}}});
    const std::pair<const char*, double> rows[] = {
        {"negative zero", -0.0}, {"positive zero", 0.0}, {"half", 0.5}, {"minus half", -0.5}};
    for (const auto& [id, value] : rows) server.put_document("points", id, {{"d", value}, {"l", value}});
  }

  test_support::ElasticsearchServer server;
  Elasticsearch es{{.hosts = {server.base_url()}}};
};

TEST_P(DoublePoints, TermsAndRangesFindTheReferencePoints) {
  const DoublePointCase& c = GetParam();
  SCOPED_TRACE(NUMBER_PAGE);
  FidelityIds found;
  const Json hits = es.search({.index = "points", .body = {{"query", c.query}}}).body["hits"]["hits"];
  for (const auto& hit : hits) found.push_back(hit["_id"].get<std::string>());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, c.expected);
}

INSTANTIATE_TEST_SUITE_P(StandInFidelity, DoublePoints, ::testing::ValuesIn(DOUBLE_POINT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Whole numbers beyond 2**53 -----------------------------------------------------------
//
// "long: A signed 64-bit integer with a minimum value of -2^63 and a maximum value of 2^63-1";
// "unsigned_long: An unsigned 64-bit integer with a minimum value of 0 and a maximum value of
// 2^64-1"; "double: A double-precision 64-bit IEEE 754 floating point number" (NUMBER_PAGE).
// So a long or unsigned_long field holds 2**53 + 1 and 2**63 - 2 as themselves, and a term or
// range finds them exactly; a double field holds each as its nearest double (2**53 + 1 as
// 2**53, 2**63 - 2 and 2**63 - 1 as 2**63), and reads the operand the same way.

constexpr const char* UNSIGNED_LONG_PAGE =
    "https://www.elastic.co/guide/en/elasticsearch/reference/8.17/unsigned-long.html";

constexpr std::int64_t TWO_53 = std::int64_t{1} << 53;
constexpr std::int64_t MAX_64 = INT64_MAX;

const DoublePointCase WHOLE_POINT_CASES[] = {
    {"LongTermIsExact", {{"term", {{"l", TWO_53 + 1}}}}, {"2^53+1"}},
    {"LongTermAtTheTop", {{"term", {{"l", MAX_64}}}}, {"2^63-1"}},
    {"LongTermsAreExact", {{"terms", {{"l", {TWO_53, MAX_64 - 1}}}}}, {"2^53", "2^63-2"}},
    {"LongRangeIsExact", {{"range", {{"l", {{"gt", TWO_53}}}}}}, {"2^53+1", "2^63-1", "2^63-2"}},
    {"LongRangeBelowTheTop", {{"range", {{"l", {{"lt", MAX_64}}}}}}, {"2^53", "2^53+1", "2^63-2"}},
    // "Term queries accept any numbers"; unsigned_long holds whole numbers up to 2**64 - 1.
    {"UnsignedLongTermIsExact", {{"term", {{"u", MAX_64 - 1}}}}, {"2^63-2"}},
    {"UnsignedLongRangeIsExact", {{"range", {{"u", {{"gte", TWO_53 + 1}, {"lte", MAX_64 - 1}}}}}},
     {"2^53+1", "2^63-2"}},
    {"DoubleTermFindsEveryValueOfItsDouble", {{"term", {{"d", TWO_53 + 1}}}}, {"2^53", "2^53+1"}},
    {"DoubleTermAtTheTop", {{"term", {{"d", MAX_64}}}}, {"2^63-1", "2^63-2"}},
    {"DoubleRangeComparesDoubles", {{"range", {{"d", {{"gt", TWO_53}}}}}}, {"2^63-1", "2^63-2"}},
};

class WholePoints : public ::testing::TestWithParam<DoublePointCase> {
 protected:
  WholePoints() {
    server.create_index("whole", {{"mappings",
                                   {{"properties",
                                     {{"l", {{"type", "long"}}},
                                      {"u", {{"type", "unsigned_long"}}},
                                      {"d", {{"type", "double"}}}}}}}});
    const std::pair<const char*, std::int64_t> rows[] = {
        {"2^53", TWO_53}, {"2^53+1", TWO_53 + 1}, {"2^63-2", MAX_64 - 1}, {"2^63-1", MAX_64}};
    for (const auto& [id, value] : rows) server.put_document("whole", id, {{"l", value}, {"u", value}, {"d", value}});
  }

  test_support::ElasticsearchServer server;
  Elasticsearch es{{.hosts = {server.base_url()}}};
};

TEST_P(WholePoints, TermsAndRangesFindTheReferencePoints) {
  const DoublePointCase& c = GetParam();
  SCOPED_TRACE(NUMBER_PAGE);
  SCOPED_TRACE(UNSIGNED_LONG_PAGE);
  FidelityIds found;
  const Json hits = es.search({.index = "whole", .body = {{"query", c.query}}}).body["hits"]["hits"];
  for (const auto& hit : hits) found.push_back(hit["_id"].get<std::string>());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, c.expected);
}

INSTANTIATE_TEST_SUITE_P(StandInFidelity, WholePoints, ::testing::ValuesIn(WHOLE_POINT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace elasticsearch::testing
