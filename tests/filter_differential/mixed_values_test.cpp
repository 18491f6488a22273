// Values the index reads otherwise than the filters: signed zeros (two points in a double
// field, one value to the filters), texts a date field reads as dates that the filters compare
// as texts ("2024", "+0100" offsets, "," fractions), a list mixing a date and a plain text, and
// texts or booleans stored under a key the index maps as numbers. Both stores must select the
// same rows; where the index cannot tell which rows the filter selects, the Elasticsearch store
// refuses the filter (and deletes nothing) instead of answering with other rows.
//
// alice's rows hold the odd values; bob's hold the same keys with plain ones, so the same
// filters are answered exactly for bob: a refusal looks only at the asker's own memories.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "filter_differential/filter_differential_fixture.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"

namespace vesk_memory::filter_differential {
namespace {

SeedRow mixed_values_row(const std::string& owner, int index, Json metadata) {
  Json payload = {{"data", owner + ": mixed values " + std::to_string(index)},
                  {"hash", owner + "-mixed-" + std::to_string(index)},
                  {"created_at", "2026-03-0" + std::to_string(1 + index) + "T08:00:00+00:00"},
                  {"user_id", owner},
                  {"agent_id", AGENT},
                  {"role", "user"},
                  {"source", owner},
                  {"target", AGENT}};
  for (const auto& [key, value] : metadata.items()) payload[key] = value;
  return {owner + "-mixed-" + std::to_string(index), owner, std::move(payload)};
}

// The first row decides each key's mapping: "n" and "score" numbers, "when" and "topic" texts.
std::vector<SeedRow> mixed_values_rows() {
  return {
      mixed_values_row("alice", 0, {{"n", 1}, {"score", -0.0}, {"when", "2026-01-01T10:00:00Z"}, {"topic", "Drinks"}}),
      mixed_values_row("alice", 1, {{"n", "abc"}, {"score", 0.0}, {"when", "2024"}, {"topic", 5}}),
      mixed_values_row("alice", 2,
                       {{"n", true}, {"score", 0.5}, {"when", Json::array({"2026-01-01", "zzz"})}, {"topic", true}}),
      mixed_values_row("alice", 3, {{"n", Json::array({2, "two"})}, {"score", -1.5}, {"when", "2026-01-01T10:00:00,5Z"}}),
      mixed_values_row("alice", 4, {{"note", nullptr}, {"when", "2026-01-01T11:00+0100"}}),
      mixed_values_row("bob", 0, {{"n", 1}, {"score", 0.0}, {"when", "2026-01-02T00:00:00Z"}, {"topic", "Drinks"}}),
      mixed_values_row("bob", 1, {{"n", 7}, {"score", -0.0}, {"when", "2025-12-31"}}),
      mixed_values_row("bob", 2, {{"n", 2.5}, {"score", 0.5}, {"when", Json::array({"2026-01-01T00:00:00+05:00"})}}),
      mixed_values_row("bob", 3, {{"note", nullptr}, {"when", "2026-01-01T09:00:00.5-01:00"}}),
  };
}

struct MixedValuesCase {
  const char* name;
  Json metadata;
  // Whether the Elasticsearch store refuses the filter for alice (whose rows hold values it
  // cannot tell apart); for bob every filter is answered.
  bool refused_for_alice = false;
};

void PrintTo(const MixedValuesCase& c, std::ostream* os) { *os << c.name; }

const MixedValuesCase MIXED_VALUES_CASES[] = {
    // Signed zeros: the filters hold -0.0 == +0.0.
    {"ZeroEqualsBothZeros", {{"score", 0.0}}},
    {"NegativeZeroEqualsBothZeros", {{"score", -0.0}}},
    {"WholeZeroInAList", {{"score", {{"in", Json::array({0, 7})}}}}},
    {"NotZero", {{"score", {{"ne", 0.0}}}}},
    {"NotInZero", {{"score", {{"nin", Json::array({-0.0})}}}}},
    {"GreaterThanNegativeZero", {{"score", {{"gt", -0.0}}}}},
    {"GreaterThanZero", {{"score", {{"gt", 0}}}}},
    {"AtLeastPositiveZero", {{"score", {{"gte", 0.0}}}}},
    {"LessThanPositiveZero", {{"score", {{"lt", 0.0}}}}},
    {"AtMostNegativeZero", {{"score", {{"lte", -0.0}}}}},
    {"BetweenTheZeros", {{"score", {{"gt", -0.0}, {"lt", 0.0}}}}},
    // Texts and booleans under a number key.
    {"NumberOnANumberKeyHoldingTexts", {{"n", 1}}},
    {"RangeOnANumberKeyHoldingTexts", {{"n", {{"gte", 2}}}}},
    {"NullOnANumberKeyHoldingTexts", {{"n", nullptr}}},
    {"NotNullOnANumberKeyHoldingTexts", {{"n", {{"ne", nullptr}}}}},
    {"NullAmongNumbers", {{"n", {{"in", Json::array({nullptr, 7})}}}}},
    {"TextOnANumberKey", {{"n", "abc"}}, true},
    {"TextNotOnANumberKey", {{"n", {{"ne", "two"}}}}, true},
    {"BooleanOnANumberKey", {{"n", true}}, true},
    {"ContainsOnANumberKey", {{"n", {{"contains", "ab"}}}}, true},
    {"TextRangeOnANumberKey", {{"n", {{"gt", "a"}}}}, true},
    // A number or boolean under a text key is held as its text: conditions no such text can
    // meet are answered.
    {"TextOnATextKeyHoldingNumbers", {{"topic", "Drinks"}}},
    {"TextNotOnATextKeyHoldingNumbers", {{"topic", {{"ne", "Drinks"}}}}},
    {"NullOnATextKeyHoldingNumbers", {{"topic", nullptr}}},
    {"ContainsNoNumberText", {{"topic", {{"contains", "rink"}}}}},
    // Date texts: a date-time bound compares as an instant with the values that read as one.
    {"FromADateTime", {{"when", {{"gte", "2026-01-01T00:00:00Z"}}}}, true},
    {"BeforeADateTimeWithOffset", {{"when", {{"lt", "2026-01-01T12:00:00+01:00"}}}}, true},
    {"OnADate", {{"when", {{"lte", "2026-01-01"}}}}, true},
    // A bound that is no filter date-time compares as a text, whatever the values.
    {"FromAYearText", {{"when", {{"gte", "2025"}}}}},
    {"BeforeACommaFraction", {{"when", {{"lt", "2026-01-01T10:00:00,7Z"}}}}},
    {"EqualsAYearText", {{"when", "2024"}}},
    {"ContainsAComma", {{"when", {{"contains", ","}}}}},
    {"ContainsAnOffsetWithoutColon", {{"when", {{"contains", "T11:00+"}}}}},
    // The same date-time bound beside a condition no row meets.
    {"DateTimeInsideOr", {{"OR", Json::array({Json{{"topic", "nothing"}}, Json{{"when", {{"gt", "2025-06-01T00:00Z"}}}}})}},
     true},
};

class MixedValues : public ::testing::TestWithParam<MixedValuesCase> {
 protected:
  static void SetUpTestSuite() { mixed_stores = new TwoStores({}, mixed_values_rows()); }
  static void TearDownTestSuite() {
    delete mixed_stores;
    mixed_stores = nullptr;
  }

  static TwoStores* mixed_stores;
};

TwoStores* MixedValues::mixed_stores = nullptr;

using MixedOperation = Outcome (TwoStores::*)(Store, const std::string&, std::optional<Json>);

struct MixedNamedOperation {
  const char* name;
  MixedOperation run;
  bool destructive;
};

constexpr MixedNamedOperation MIXED_OPERATIONS[] = {
    {"list", &TwoStores::list, false},
    {"search", &TwoStores::search, false},
    {"delete by scope", &TwoStores::delete_by_scope, true},
    {"delete by ids", &TwoStores::delete_by_ids, true},
    {"delete by query", &TwoStores::delete_by_query, true},
};

TEST_P(MixedValues, BothStoresSelectTheSameRowsOrTheIndexRefuses) {
  const MixedValuesCase& c = GetParam();
  TwoStores& stores = *mixed_stores;
  for (const MixedNamedOperation& operation : MIXED_OPERATIONS) {
    for (const std::string& owner : OWNERS) {
      SCOPED_TRACE(std::string(operation.name) + " for " + owner + " with " + c.metadata.dump());
      const Outcome on_memory = (stores.*operation.run)(Store::memory, owner, c.metadata);
      const Outcome on_elasticsearch = (stores.*operation.run)(Store::elasticsearch, owner, c.metadata);
      if (c.refused_for_alice && owner == "alice") {
        EXPECT_TRUE(on_elasticsearch.ids.empty()) << describe(on_elasticsearch);
        EXPECT_FALSE(on_elasticsearch.complaints.empty()) << "a refusal is reported";
        EXPECT_EQ(stores.stored_ids(Store::elasticsearch), stores.all_ids()) << "a refused delete removes nothing";
      } else {
        EXPECT_EQ(disagreement(on_memory, on_elasticsearch, stores.rows_of(owner)), "");
      }
      if (operation.destructive) stores.restore();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FilterDifferential, MixedValues, ::testing::ValuesIn(MIXED_VALUES_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The refusal is the store's ValueError naming the key, and says why.
TEST(MixedValuesRefusal, TheErrorNamesTheKey) {
  TwoStores stores({}, mixed_values_rows());
  const struct {
    Json filters;
    const char* message_part;
  } refusals[] = {
      {{{"user_id", "alice"}, {"n", "abc"}}, "Filter on 'n' cannot be answered exactly"},
      {{{"user_id", "alice"}, {"when", {{"gte", "2026-01-01"}}}}, "Filter on 'when' cannot be answered exactly"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.filters.dump());
    try {
      stores.vector_store(Store::elasticsearch).list({.filters = refusal.filters, .limit = 100});
      ADD_FAILURE() << "the filter was answered";
    } catch (const host::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(refusal.message_part), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vesk_memory::filter_differential
