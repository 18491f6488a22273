// Values the index reads otherwise than the filters: signed zeros (two points in a double
// field, one value to the filters), texts a date field reads as dates that the filters compare
// as texts ("2024", "+0100" offsets, "," fractions), a list mixing a date and a plain text, and
// texts or booleans stored under a key the index maps as numbers, and the texts "true", "false"
// and "" stored under a key the index maps as booleans (its field holds them as booleans). Both stores must select the
// same rows; where the index cannot tell which rows the filter selects, the Elasticsearch store
// refuses the filter (and deletes nothing) instead of answering with other rows.
//
// alice's rows hold the odd values; bob's hold the same keys with plain ones, so the same
// filters are answered exactly for bob: a refusal looks only at the asker's own memories.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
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

// The first row decides each key's mapping: "n" and "score" numbers, "when", "topic", "kind"
// and "code" texts, "flag" booleans (which takes the texts "true", "false" and "" too). Under "kind" alice holds texts the index cannot tell from her numbers and booleans (the
// text "5" beside the number 5.0, "TRUE" beside true); bob holds numbers, booleans and texts that
// never share a term.
std::vector<SeedRow> mixed_values_rows() {
  return {
      mixed_values_row("alice", 0, {{"n", 1}, {"score", -0.0}, {"when", "2026-01-01T10:00:00Z"}, {"topic", "Drinks"},
                                    {"kind", "Drinks"}, {"flag", true}}),
      mixed_values_row("alice", 1, {{"n", "abc"}, {"score", 0.0}, {"when", "2024"}, {"topic", 5}, {"kind", 5},
                                    {"flag", "true"}}),
      mixed_values_row("alice", 2, {{"n", true}, {"score", 0.5}, {"when", Json::array({"2026-01-01", "zzz"})},
                                    {"topic", true}, {"kind", true}, {"flag", Json::array({false, ""})}}),
      mixed_values_row("alice", 3, {{"n", Json::array({2, "two"})}, {"score", -1.5}, {"when", "2026-01-01T10:00:00,5Z"},
                                    {"kind", Json::array({"5", 5.0, "x"})}, {"flag", "false"}}),
      mixed_values_row("alice", 4,
                       {{"note", nullptr}, {"when", "2026-01-01T11:00+0100"}, {"kind", Json::array({"TRUE", true})},
                        {"code", Json::array({"2030", 1})}, {"flag", Json::array({true, "true"})}}),
      mixed_values_row("bob", 0, {{"n", 1}, {"score", 0.0}, {"when", "2026-01-02T00:00:00Z"}, {"topic", "Drinks"},
                                  {"kind", 5.0}, {"code", "2024"}, {"flag", false}}),
      mixed_values_row("bob", 1, {{"n", 7}, {"score", -0.0}, {"when", "2025-12-31"}, {"kind", Json::array({false, "x"})},
                                  {"code", Json::array({"2030", 7})}, {"flag", ""}}),
      mixed_values_row("bob", 2, {{"n", 2.5}, {"score", 0.5}, {"when", Json::array({"2026-01-01T00:00:00+05:00"})},
                                  {"kind", Json::array({7, "True"})}, {"flag", true}}),
      mixed_values_row("bob", 3, {{"note", nullptr}, {"when", "2026-01-01T09:00:00.5-01:00"},
                                  {"kind", Json::array({true, "5x"})}}),
      mixed_values_row("bob", 4, {{"kind", Json::array()}, {"flag", Json::array({"false", ""})}}),
  };
}

struct MixedValuesCase {
  const char* name;
  Json metadata;
  // Whether the Elasticsearch store refuses the filter for alice (whose rows hold values it
  // cannot tell apart), and for bob.
  bool refused_for_alice = false;
  bool refused_for_bob = false;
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
    // A number or boolean under a text key is held as its text, one term with the same text:
    // a text condition holds for texts only, a number or boolean condition for those only.
    {"TextOnATextKeyHoldingNumbers", {{"topic", "Drinks"}}},
    {"TextNotOnATextKeyHoldingNumbers", {{"topic", {{"ne", "Drinks"}}}}},
    {"NullOnATextKeyHoldingNumbers", {{"topic", nullptr}}},
    {"ContainsNoNumberText", {{"topic", {{"contains", "rink"}}}}},
    {"NumberOnATextKey", {{"topic", 5}}},
    {"BooleanOnATextKey", {{"topic", true}}},
    {"NumberTextOnATextKeyHoldingTheNumber", {{"topic", "5"}}},
    {"BooleanTextOnATextKeyHoldingTheBoolean", {{"topic", "true"}}},
    {"ContainsADigitOfANumber", {{"topic", {{"contains", "5"}}}}},
    {"NumberRangeOnATextKey", {{"topic", {{"gt", 3}}}}, true},
    // Lists mixing texts, numbers and booleans under one text key.
    {"TextThatIsANumbersText", {{"kind", "5"}}},
    {"TextThatIsAFractionsText", {{"kind", "5.0"}}},
    {"NotTheTextThatIsANumbersText", {{"kind", {{"ne", "5"}}}}},
    // Each document lists its numbers and booleans, so a number beside its text is found.
    {"NumberBesideItsText", {{"kind", 5}}},
    {"FractionBesideItsText", {{"kind", 5.0}}},
    {"NotTheNumberBesideItsText", {{"kind", {{"ne", 5}}}}},
    {"BooleanBesideATextFoldingToIt", {{"kind", true}}},
    // A text spelled like a boolean beside that boolean and a text folding alike: which of the
    // terms is a text the index cannot tell.
    {"BooleanTextBesideATextFoldingToIt", {{"kind", "true"}}, true},
    {"FalseOnATextKey", {{"kind", false}}},
    {"UpperCaseText", {{"kind", "TRUE"}}},
    {"MixedKindsIn", {{"kind", {{"in", Json::array({7, "x"})}}}}},
    {"MixedKindsNotIn", {{"kind", {{"nin", Json::array({false, "Drinks"})}}}}},
    {"MixedKindsInWithNull", {{"kind", {{"in", Json::array({nullptr, false})}}}}},
    {"NullOnAKeyHoldingMixedKinds", {{"kind", nullptr}}},
    {"NotNullOnAKeyHoldingMixedKinds", {{"kind", {{"ne", nullptr}}}}},
    {"ContainsADigit", {{"kind", {{"contains", "5"}}}}},
    {"ContainsANumberAsNeedle", {{"kind", {{"contains", 5}}}}},
    {"ContainsNoKindsText", {{"kind", {{"contains", "x"}}}}},
    {"ContainsPartOfABooleansText", {{"kind", {{"contains", "ru"}}}}, true, true},
    {"IcontainsPartOfABooleansText", {{"kind", {{"icontains", "TRU"}}}}},
    {"TextRangeAboveTheBooleans", {{"kind", {{"gt", "true"}}}}},
    {"TextRangeOfDecimalTexts", {{"topic", {{"gte", "0"}, {"lt", "9"}}}}, true},
    // A decimal text within the range selects its row on both; a number within it beside texts
    // outside it cannot be told from such a text.
    {"TextRangeOverDecimalTexts", {{"code", {{"lt", "2026"}}}}, true},
    {"TextRangeOverNumbers", {{"kind", {{"gte", "0"}, {"lt", "9"}}}}, true, true},
    {"TextRangeOverBooleans", {{"kind", {{"gt", "a"}}}}, true, true},
    {"NumberRangeOnAKeyHoldingNumbers", {{"kind", {{"lte", 7}}}}, true, true},
    {"NumberInsideOrBesideAText", {{"OR", Json::array({Json{{"kind", "x"}}, Json{{"kind", 7}}})}}},
    // A key whose field is a boolean holds the texts "true", "false" and "" as booleans: a
    // boolean condition holds for booleans only, a text condition for texts only.
    {"TrueOnABooleanKeyHoldingTexts", {{"flag", true}}},
    {"FalseOnABooleanKeyHoldingTexts", {{"flag", false}}},
    {"TrueTextOnABooleanKey", {{"flag", "true"}}},
    {"FalseTextOnABooleanKey", {{"flag", "false"}}},
    {"EmptyTextOnABooleanKey", {{"flag", ""}}},
    {"OtherSpellingOnABooleanKey", {{"flag", "TRUE"}}},
    {"NumberOnABooleanKey", {{"flag", 1}}},
    {"NotTrueOnABooleanKey", {{"flag", {{"ne", true}}}}},
    {"NotEmptyTextOnABooleanKey", {{"flag", {{"ne", ""}}}}},
    {"BooleansAndTextsInOnABooleanKey", {{"flag", {{"in", Json::array({false, "true"})}}}}},
    {"BooleansAndTextsNotInOnABooleanKey", {{"flag", {{"nin", Json::array({true, ""})}}}}},
    {"NullOnABooleanKey", {{"flag", nullptr}}},
    {"ContainsOnABooleanKey", {{"flag", {{"contains", "ru"}}}}},
    {"IcontainsOnABooleanKey", {{"flag", {{"icontains", "FAL"}}}}},
    {"TextRangeOnABooleanKey", {{"flag", {{"gt", "a"}}}}},
    {"TextRangeUpToFalseOnABooleanKey", {{"flag", {{"lte", "false"}}}}},
    {"NumberRangeOnABooleanKey", {{"flag", {{"gt", 0}}}}},
    {"BooleanOrTextOnABooleanKey", {{"OR", Json::array({Json{{"flag", false}}, Json{{"flag", "true"}}})}}},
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

class MixedValues : public SharedStoresSuite<MixedValuesCase, mixed_values_rows> {};

TEST_P(MixedValues, BothStoresSelectTheSameRowsOrTheIndexRefuses) {
  const MixedValuesCase& c = GetParam();
  expect_same_rows_or_refusal(shared_stores(), c.metadata, [&](const std::string& owner) {
    return (c.refused_for_alice && owner == "alice") || (c.refused_for_bob && owner == "bob");
  });
}

INSTANTIATE_TEST_SUITE_P(FilterDifferential, MixedValues, ::testing::ValuesIn(MIXED_VALUES_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Trees from a fixed seed over the keys holding values of several kinds, with operands of
// every kind: each is answered with the engine's rows or refused (no rows, nothing deleted).
std::vector<Json> mixed_kinds_trees(int count) {
  std::mt19937 random(20261214);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> keys = {"topic", "kind", "code", "n", "when", "flag"};
  const std::vector<Json> values = {"5",    5,      5.0,  "5.0", "true", true,  false, "TRUE", "x",    "2024",
                                    2024,   7,      -0.0, "-0.0", "Drinks", nullptr, "5x", "False", "2030", 1e20, ""};
  const std::vector<std::string> operators = {"eq", "ne", "in", "nin", "gt", "gte", "lt", "lte", "contains", "icontains"};
  const std::vector<Json> fragments = {"5", "ru", "x", "TR", "20", "e", ".", "-"};
  std::function<Json(int)> node = [&](int depth) -> Json {
    if (depth > 0 && pick(3) == 0) {
      Json branches = Json::array();
      for (std::size_t i = 1 + pick(2); i > 0; --i) branches.push_back(node(depth - 1));
      return {{std::vector<const char*>{"AND", "OR", "NOT"}[pick(3)], std::move(branches)}};
    }
    const std::string& op = operators[pick(operators.size())];
    Json operand;
    if (op == "in" || op == "nin") {
      operand = Json::array({values[pick(values.size())], values[pick(values.size())]});
    } else if (op == "contains" || op == "icontains") {
      operand = fragments[pick(fragments.size())];
    } else {
      operand = values[pick(values.size())];
      if (op != "eq" && op != "ne" && !operand.is_string() && !operand.is_number()) operand = "5";
    }
    return {{keys[pick(keys.size())], {{op, std::move(operand)}}}};
  };
  std::vector<Json> trees;
  for (int i = 0; i < count; ++i) trees.push_back(node(2));
  return trees;
}

// A refused filter: no rows, the operation's failure line and its cause, a ValueError.
bool mixed_kinds_refusal(const Outcome& outcome) {
  return outcome.ids.empty() && !outcome.error && !outcome.complaints.empty() &&
         outcome.complaints.front().ends_with("Failed with error_type=ValueError") &&
         outcome.complaints.back().ends_with("error_type=ValueError");
}

TEST(MixedKindsGeneratedTrees, EachIsAnsweredWithTheEnginesRowsOrRefused) {
  TwoStores stores({}, mixed_values_rows());
  int answered = 0, refused = 0;
  for (const Json& tree : mixed_kinds_trees(120)) {
    for (const NamedOwnerOperation& operation : {OWNER_OPERATIONS[0], OWNER_OPERATIONS[4]}) {
      for (const std::string& owner : OWNERS) {
        SCOPED_TRACE(std::string(operation.name) + " for " + owner + " with " + tree.dump());
        const Outcome on_memory = (stores.*operation.run)(Store::memory, owner, tree);
        const Outcome on_elasticsearch = (stores.*operation.run)(Store::elasticsearch, owner, tree);
        if (on_memory != on_elasticsearch && mixed_kinds_refusal(on_elasticsearch)) {
          ++refused;
          EXPECT_EQ(stores.stored_ids(Store::elasticsearch), stores.all_ids()) << "a refused delete removes nothing";
        } else {
          ++answered;
          EXPECT_EQ(disagreement(on_memory, on_elasticsearch, stores.rows_of(owner)), "");
        }
        if (operation.destructive) stores.restore();
      }
    }
  }
  // Refusals stay the exception: most trees ask what the index tells apart.
  EXPECT_GT(answered, 2 * refused) << answered << " answered, " << refused << " refused";
}

// The documents as the previous build of this layout wrote them: "keys" without the numbers and
// booleans listed.
void drop_kinds_listing(TwoStores& stores) {
  const test_support::ElasticsearchTarget& target = stores.elasticsearch_target();
  rewrite_documents(target, target.index(test_support::ENGINE_ROAD_COLLECTION), [](Json& source) {
    Json keys = Json::array();
    for (const Json& key : source.value("keys", Json::array())) {
      if (key != "." && key.get<std::string>().find("..") == std::string::npos) keys.push_back(key);
    }
    source["keys"] = std::move(keys);
  });
}

// Without the listing, the folded texts alone tell a number's term from a text's: where a
// document holds both, the filter is refused for its owner and answered for the other.
TEST(MixedKindsUnlisted, ANumberBesideItsTextIsRefusedWhereTheDocumentsListNoKinds) {
  TwoStores stores({}, mixed_values_rows());
  drop_kinds_listing(stores);
  const struct {
    Json metadata;
    bool refused_for_alice;
  } cases[] = {
      {{{"kind", 5}}, true},
      {{{"kind", {{"nin", Json::array({5.0, "x"})}}}}, true},
      {{{"kind", true}}, true},
      {{{"kind", {{"lte", 7}}}}, true},
      {{{"kind", "5"}}, false},
      {{{"kind", false}}, false},
      {{{"kind", {{"contains", "5"}}}}, false},
      {{{"topic", 5}}, false},
      // A boolean beside a text the field reads as it, and texts, which the folded copy finds.
      {{{"flag", true}}, true},
      {{{"flag", "true"}}, false},
      {{{"flag", {{"contains", "u"}}}}, false},
  };
  for (const auto& c : cases) {
    for (const std::string& owner : OWNERS) {
      for (const NamedOwnerOperation& operation : {OWNER_OPERATIONS[0], OWNER_OPERATIONS[1]}) {
        SCOPED_TRACE(std::string(operation.name) + " for " + owner + " with " + c.metadata.dump());
        const Outcome on_memory = (stores.*operation.run)(Store::memory, owner, c.metadata);
        const Outcome on_elasticsearch = (stores.*operation.run)(Store::elasticsearch, owner, c.metadata);
        if (c.refused_for_alice && owner == "alice") {
          EXPECT_TRUE(on_elasticsearch.ids.empty()) << describe(on_elasticsearch);
          EXPECT_FALSE(on_elasticsearch.complaints.empty()) << "a refusal is reported";
        } else if (c.metadata.contains("kind") && c.metadata["kind"].is_object() && c.metadata["kind"].contains("lte")) {
          // bob holds numbers under "kind" too: a number range is refused for him as well.
          EXPECT_FALSE(on_elasticsearch.complaints.empty()) << describe(on_elasticsearch);
        } else {
          EXPECT_EQ(disagreement(on_memory, on_elasticsearch, stores.rows_of(owner)), "");
        }
      }
    }
  }
}

// The refusal is the store's ValueError naming the key, and says why.
TEST(MixedValuesRefusal, TheErrorNamesTheKey) {
  TwoStores stores({}, mixed_values_rows());
  const struct {
    Json filters;
    const char* message_part;
  } refusals[] = {
      {{{"user_id", "alice"}, {"n", "abc"}}, "Filter on 'n' cannot be answered exactly"},
      {{{"user_id", "alice"}, {"when", {{"gte", "2026-01-01"}}}}, "Filter on 'when' cannot be answered exactly"},
      {{{"user_id", "alice"}, {"kind", "true"}}, "Filter on 'kind' cannot be answered exactly"},
      {{{"user_id", "bob"}, {"kind", {{"lte", 7}}}}, "Filter on 'kind' cannot be answered exactly"},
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
