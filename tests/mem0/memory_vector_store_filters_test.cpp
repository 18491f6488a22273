/*
 * Checks what metadata filters select, refuse and report when a MemoryVectorStore is read. The
 * parameterised suites build the same five-row store for each case and run the case's filter
 * against it, comparing either the ids that come back or the exact error text. Other tests call
 * Filter::compile, filter_instant_millis and compare_numbers directly, which pins the rules on
 * identity, dates and large integers without a store in between. The warning test reads log
 * records captured under the filter logger's name. Tests that need a store build their own, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "mem0/vector_stores/filters.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/log_capture.hpp"

namespace mem0 {
namespace {

// Five rows of two owners with fields of every kind the filters read.
std::shared_ptr<MemoryVectorStore> filled_store() {
  auto store = std::make_shared<MemoryVectorStore>(MemoryVectorStore::Options{.embedding_model_dims = 2});
  // The gaps matter as much as the values: r3 has no topic, r5 no score, r4 no created_at, and r5
  // alone has an agent_id. The absent-field cases rest on them. The offset of r2 puts it at 08:00
  // UTC although its text says 10:00. Changing a row here shifts the expected ids of many cases
  // below.
  const std::vector<std::pair<std::string, host::Json>> rows{
      {"r1", {{"user_id", "u1"}, {"data", "Likes Green Tea"}, {"topic", "drinks"}, {"score", 5},
              {"created_at", "2025-01-01T10:00:00+00:00"}, {"tags", {"a", "b"}}}},
      {"r2", {{"user_id", "u1"}, {"data", "walks the dog"}, {"topic", "pets"}, {"score", 2},
              {"created_at", "2025-03-01T10:00:00+02:00"}}},
      {"r3", {{"user_id", "u1"}, {"data", "plays chess"}, {"score", 9.5}, {"role", "assistant"},
              {"created_at", "2025-06-01T00:00:00Z"}}},
      {"r4", {{"user_id", "u2"}, {"data", "likes coffee"}, {"topic", "drinks"}, {"score", 5}}},
      {"r5", {{"user_id", "u1"}, {"agent_id", "a1"}, {"data", "reads books"}, {"topic", "hobbies"},
              {"tags", {"b"}}}},
  };
  // Every row gets the same vector, equal to the one the searches use, so similarity cannot tell
  // rows apart and only the filter decides which ids come back.
  for (const auto& [id, payload] : rows) store->insert({{1.0f, 0.5f}}, {payload}, {id});
  return store;
}

// Reduces rows to a set of ids, so comparisons ignore order. A row returned twice would go
// unnoticed too.
std::set<std::string> ids_of(const std::vector<OutputData>& rows) {
  std::set<std::string> ids;
  for (const OutputData& row : rows) ids.insert(row.id);
  return ids;
}

// One filter and the ids it must select. The name becomes part of the generated test name, so it
// must be unique within the suite and hold only letters, digits and underscores.
struct FilterCase {
  const char* name;
  host::Json filters;
  // An empty set means the filter is accepted but no row meets it, which is different from a
  // refused filter.
  std::set<std::string> expected;
};

// Carries no state of its own; the base class hands each test its FilterCase through GetParam().
class MemoryVectorStoreFilters : public ::testing::TestWithParam<FilterCase> {};

// Runs one filter through both read paths, since list and search must agree on which rows match.
// The top_k of 10 is above the five stored rows, so the page size cannot hide a row that matched
// wrongly.
TEST_P(MemoryVectorStoreFilters, ListAndSearchKeepExactlyTheMatchingRows) {
  auto store = filled_store();
  EXPECT_EQ(ids_of(store->list({.filters = GetParam().filters})), GetParam().expected);
  EXPECT_EQ(ids_of(store->search({.vectors = {1.0f, 0.5f}, .filters = GetParam().filters, .top_k = 10})),
            GetParam().expected);
}

// Two cases worth tracing. TimesCompareAsInstants asks for 09:00 UTC or later: r2 is 08:00 UTC and
// drops out, though its text "…T10:00" sorts after "…T09:00", so a byte comparison would keep it.
// DollarNotOfSeveral selects nothing because a row must fail every listed condition: r1 and r4
// have topic drinks, and r2, r3 and r5 belong to u1.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryVectorStoreFilters,
    ::testing::Values(
        FilterCase{"Owner", {{"user_id", "u1"}}, {"r1", "r2", "r3", "r5"}},
        FilterCase{"OwnerAndField", {{"user_id", "u2"}, {"topic", "drinks"}}, {"r4"}},
        FilterCase{"Eq", {{"topic", {{"eq", "drinks"}}}}, {"r1", "r4"}},
        FilterCase{"NeHoldsForAbsentField", {{"topic", {{"ne", "drinks"}}}}, {"r2", "r3", "r5"}},
        FilterCase{"Gt", {{"score", {{"gt", 5}}}}, {"r3"}},
        FilterCase{"Gte", {{"score", {{"gte", 5.0}}}}, {"r1", "r3", "r4"}},
        FilterCase{"Lt", {{"score", {{"lt", 5}}}}, {"r2"}},
        FilterCase{"Lte", {{"score", {{"lte", 5}}}}, {"r1", "r2", "r4"}},
        FilterCase{"RangeOfTwoOperators", {{"score", {{"gt", 1}, {"lt", 6}}}}, {"r1", "r2", "r4"}},
        FilterCase{"TimesCompareAsInstants", {{"created_at", {{"gte", "2025-03-01T09:00:00Z"}}}}, {"r3"}},
        FilterCase{"In", {{"topic", {{"in", {"pets", "hobbies"}}}}}, {"r2", "r5"}},
        FilterCase{"NinHoldsForAbsentField", {{"topic", {{"nin", {"drinks"}}}}}, {"r2", "r3", "r5"}},
        FilterCase{"ContainsIsCaseSensitive", {{"data", {{"contains", "Tea"}}}}, {"r1"}},
        FilterCase{"ContainsMissesOtherCase", {{"data", {{"contains", "tea"}}}}, {}},
        FilterCase{"Icontains", {{"data", {{"icontains", "TEA"}}}}, {"r1"}},
        FilterCase{"IcontainsNeedsEveryItem", {{"data", {{"icontains", {"likes", "tea"}}}}}, {"r1"}},
        FilterCase{"KeywordsSearchTheText", {{"keywords", {{"icontains", "DOG"}}}}, {"r2"}},
        FilterCase{"ListValueIsAnyOf", {{"topic", {"pets", "drinks"}}}, {"r1", "r2", "r4"}},
        FilterCase{"ListFieldMatchesAnItem", {{"tags", "b"}}, {"r1", "r5"}},
        FilterCase{"NullMatchesAbsentField", {{"agent_id", nullptr}}, {"r1", "r2", "r3", "r4"}},
        FilterCase{"And", {{"AND", {{{"user_id", "u1"}}, {{"topic", "drinks"}}}}}, {"r1"}},
        FilterCase{"EmptyAndAddsNothing", {{"user_id", "u2"}, {"AND", host::Json::array()}}, {"r4"}},
        FilterCase{"Or", {{"OR", {{{"topic", "pets"}}, {{"score", {{"gt", 9}}}}}}}, {"r2", "r3"}},
        FilterCase{"DollarOr", {{"$or", {{{"topic", "pets"}}, {{"score", {{"gt", 9}}}}}}}, {"r2", "r3"}},
        FilterCase{"Not", {{"user_id", "u1"}, {"NOT", {{{"topic", "drinks"}}}}}, {"r2", "r3", "r5"}},
        FilterCase{"DollarNotOfSeveral", {{"$not", {{{"topic", "drinks"}}, {{"user_id", "u1"}}}}}, {}},
        FilterCase{"MetadataGroup", {{"metadata", {{"topic", "hobbies"}}}}, {"r5"}},
        FilterCase{"Nested",
                   {{"user_id", "u1"},
                    {"OR", {{{"AND", {{{"topic", "drinks"}}, {{"score", {{"gte", 5}}}}}}}, {{"role", "assistant"}}}}},
                   {"r1", "r3"}},
        FilterCase{"UnknownOwnerMatchesNothing", {{"user_id", "nobody"}}, {}},
        // A number is not its text, nor a text its number.
        FilterCase{"NumberIsNotItsText", {{"score", "5"}}, {}},
        FilterCase{"TextIsNotItsNumber", {{"score", {{"in", {"2", "9.5"}}}}}, {}},
        FilterCase{"TextsRangeByBytes", {{"topic", {{"gt", "e"}}}}, {"r2", "r5"}},
        FilterCase{"NumberBoundNeverComparesWithTexts", {{"topic", {{"gt", 0}}}}, {}},
        // contains with several texts: each text in some item of a list field.
        FilterCase{"ContainsEveryTextEachOnItsOwn", {{"tags", {{"contains", {"a", "b"}}}}}, {"r1"}},
        // A keyword list: any one of the words, case folded, in the memory text.
        FilterCase{"KeywordsInIsAnyWordOfTheText", {{"keywords", {{"in", {"DOG", "chess"}}}}}, {"r2", "r3"}},
        FilterCase{"KeywordsListIsAnyWordOfTheText", {{"keywords", {"Tea"}}}, {"r1"}},
        FilterCase{"KeywordsInNothingSelectsNothing", {{"keywords", {{"in", host::Json::array()}}}}, {}},
        FilterCase{"KeywordsNinIsNoneOfTheWords", {{"user_id", "u1"}, {"keywords", {{"nin", {"tea", "DOG"}}}}},
                   {"r3", "r5"}},
        FilterCase{"KeywordsPlainValueIsAField", {{"keywords", "tea"}}, {}},
        // A condition that always holds, negated, holds for nothing.
        FilterCase{"NotOfEmptyFilter", {{"NOT", {host::Json::object()}}}, {}},
        FilterCase{"NotOfEmptyAnd", {{"NOT", {{{"AND", host::Json::array()}}}}}, {}},
        FilterCase{"OrOfNotOfEmptyFilter", {{"OR", {{{"NOT", {host::Json::object()}}}}}}, {}},
        FilterCase{"OrOfEmptyFilter", {{"user_id", "u2"}, {"OR", {host::Json::object()}}}, {"r4"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A filter that must raise, with the complete error text. The text is compared whole, so rewording
// a message, or adding an operator to the list of known ones, means editing the cases too.
struct RefusedCase {
  const char* name;
  host::Json filters;
  std::string message;
};

// A separate fixture because a parameterised suite has a single parameter type, here RefusedCase.
class MemoryVectorStoreRefusedFilters : public ::testing::TestWithParam<RefusedCase> {};

// Expects the read to throw host::ValueError. A filter that was quietly ignored would return more
// rows than the caller asked for, so returning normally counts as a failure. An exception of
// another type is not caught here, and the framework reports it as a failure.
TEST_P(MemoryVectorStoreRefusedFilters, RaiseValueErrorInsteadOfWideningTheResult) {
  auto store = filled_store();
  try {
    store->list({.filters = GetParam().filters});
    // Reached only when list returned without throwing; FAIL also leaves the test body.
    FAIL() << "no error";
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), GetParam().message);
  }
}

// Wraps one equality in the given number of AND lists: 2 levels give {"AND": [{"AND": [{"user_id":
// "u1"}]}]}. The innermost mapping is not counted, which is why 64 is the last accepted depth and
// 65 the first refused one.
host::Json nested_ands(int levels) {
  host::Json filter = {{"user_id", "u1"}};
  for (int i = 0; i < levels; ++i) filter = {{"AND", host::Json::array({filter})}};
  return filter;
}

// `levels` nested `outer` lists, each holding one mapping; with `inner`, the two alternate.
host::Json nested(const std::string& outer, int levels, const std::string& inner = "") {
  // Built from the inside out: the first pass wraps the equality and the last pass makes the
  // outermost key.
  host::Json filter = {{"user_id", "u1"}};
  for (int i = 0; i < levels; ++i) {
    // Even passes use outer and odd ones inner, so the innermost list is keyed by outer. For
    // nested("OR", 65, "NOT") the last pass is i = 64, which makes OR the outermost key as well.
    const std::string& key = (!inner.empty() && i % 2 == 1) ? inner : outer;
    // The tree built so far is moved into the new level, so that depths such as 3000 need not copy
    // a growing tree at each pass. The right side is complete before it is assigned back to
    // filter.
    filter = {{key, host::Json::array({std::move(filter)})}};
  }
  return filter;
}

// One "OR" of `conditions` conditions.
host::Json wide(int conditions) {
  // Each condition names a different topic, t0, t1 and so on, so no two branches are equal.
  host::Json branches = host::Json::array();
  for (int i = 0; i < conditions; ++i) branches.push_back({{"topic", "t" + std::to_string(i)}});
  return {{"OR", std::move(branches)}};
}

// The limits are probed just past their edge: 10,000 conditions or values exceed 10,000 nodes
// because what encloses them counts as well. The depth cases of 3000 must end in the same ordinary
// error as 65, not in exhausted recursion. A plain list value is reported under 'in', as
// ListValueOfMapping shows, since that is the operator a bare list stands for. Type names in the
// messages are list, dict, bool and NoneType.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryVectorStoreRefusedFilters,
    ::testing::Values(
        RefusedCase{"UnknownOperator", {{"score", {{"between", {1, 2}}}}}, "Unsupported filter operator: between (on 'score'; known: eq, ne, gt, gte, lt, lte, in, nin, contains, icontains)"},
        RefusedCase{"DollarOperator", {{"score", {{"$gte", 1}}}}, "Unsupported filter operator: $gte (on 'score'; known: eq, ne, gt, gte, lt, lte, in, nin, contains, icontains)"},
        RefusedCase{"EmptyOperatorMapping", {{"user_id", host::Json::object()}},
                    "Empty operator mapping for filter field 'user_id'"},
        RefusedCase{"EmptyOr", {{"OR", host::Json::array()}}, "OR requires a non-empty list of filter mappings"},
        RefusedCase{"NotIsNotAList", {{"NOT", {{"topic", "pets"}}}}, "NOT requires a list of filter mappings"},
        RefusedCase{"BranchIsNotAMapping", {{"AND", {"u1"}}}, "A filter must be a mapping"},
        RefusedCase{"InWithoutList", {{"topic", {{"in", "pets"}}}}, "'in' on 'topic' takes a list of values"},
        RefusedCase{"TooDeep", nested_ands(65), "Filter nesting exceeds 64 levels"},
        RefusedCase{"DeepDollarOr", nested("$or", 3000), "Filter nesting exceeds 64 levels"},
        RefusedCase{"DeepDollarNot", nested("$not", 3000), "Filter nesting exceeds 64 levels"},
        RefusedCase{"DeepOrOfNot", nested("OR", 65, "NOT"), "Filter nesting exceeds 64 levels"},
        RefusedCase{"TooManyConditions", wide(10'000), "Filter size exceeds 10000 nodes"},
        RefusedCase{"TooManyValues", {{"topic", {{"in", host::Json(std::vector<int>(10'000, 1))}}}},
                    "Filter size exceeds 10000 nodes"},
        RefusedCase{"EqOfList", {{"topic", {{"eq", {"drinks"}}}}},
                    "'eq' on 'topic' takes a text, a number, a boolean or null, not list"},
        RefusedCase{"NeOfMapping", {{"topic", {{"ne", {{"a", 1}}}}}},
                    "'ne' on 'topic' takes a text, a number, a boolean or null, not dict"},
        RefusedCase{"InOfNestedList", {{"topic", {{"in", {{"drinks"}}}}}},
                    "'in' on 'topic' takes a text, a number, a boolean or null, not list"},
        RefusedCase{"ListValueOfMapping", {{"topic", {{{"a", 1}}}}},
                    "'in' on 'topic' takes a text, a number, a boolean or null, not dict"},
        RefusedCase{"RangeOfNull", {{"score", {{"gt", nullptr}}}}, "'gt' on 'score' takes a number or a text, not NoneType"},
        RefusedCase{"RangeOfBoolean", {{"score", {{"lte", true}}}}, "'lte' on 'score' takes a number or a text, not bool"},
        RefusedCase{"RangeOfList", {{"score", {{"gte", {1, 2}}}}}, "'gte' on 'score' takes a number or a text, not list"},
        RefusedCase{"RangeOfNonFinite", {{"score", {{"lt", std::numeric_limits<double>::infinity()}}}},
                    "'lt' on 'score' takes finite numbers"},
        RefusedCase{"ContainsNothing", {{"data", {{"contains", host::Json::array()}}}},
                    "'contains' on 'data' takes at least one text"},
        RefusedCase{"IcontainsOfBoolean", {{"data", {{"icontains", true}}}},
                    "'icontains' on 'data' takes texts or numbers, not bool"},
        RefusedCase{"KeywordOfNull", {{"keywords", {{"in", {nullptr}}}}}, "'in' on 'keywords' takes texts or numbers, not NoneType"},
        RefusedCase{"UnknownOperatorInsideNot", {{"NOT", {{{"score", {{"regex", "x"}}}}}}},
                    "Unsupported filter operator: regex (on 'score'; known: eq, ne, gt, gte, lt, lte, in, nin, contains, icontains)"},
        RefusedCase{"DollarAnd", {{"$and", {{{"topic", "pets"}}}}},
                    "Unsupported logical filter '$and' (known: AND, OR, NOT, $or, $not)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The accepting side of the depth limit. Both filters reduce to user_id equal to u1, which r1, r2,
// r3 and r5 meet, hence 4.
TEST(MemoryVectorStoreFilters, SixtyFourLevelsAreAccepted) {
  auto store = filled_store();
  EXPECT_EQ(store->list({.filters = nested_ands(64)}).size(), 4u);
  // The alternation puts $not at the 32 even passes and $or at the 32 odd ones. An even number of
  // negations cancels out, leaving the plain equality on user_id.
  EXPECT_EQ(store->list({.filters = nested("$not", 64, "$or")}).size(), 4u);
}

// For payloads that hold the required identity texts, the rest of a filter decides exactly as
// the whole filter does: identity conditions under OR or NOT, or next to other operators on the
// same field, are still evaluated.
TEST(MemoryVectorStoreFilters, TheFilterBeyondIdentityDecidesAsTheWholeFilterForItsOwner) {
  // Each filter demands user_id u1 at a place that must hold for the whole filter: the top level,
  // inside AND, inside metadata, or as an eq beside another operator. The extra conditions are the
  // traps: agent_id a2 under OR, run_id under NOT, a list of agent ids, and a source field that
  // merely has the same value as the owner.
  const host::Json filters[] = {
      {{"user_id", "u1"}},
      {{"user_id", "u1"}, {"agent_id", "a1"}, {"topic", "drinks"}},
      {{"AND", {{{"user_id", "u1"}}, {{"agent_id", "a1"}, {"AND", {{{"role", "user"}}, {{"source", "u1"}}}}}}}},
      {{"metadata", {{"user_id", "u1"}, {"topic", "pets"}}}},
      {{"user_id", {{"eq", "u1"}, {"ne", "u2"}}}, {"topic", "drinks"}},
      {{"user_id", "u1"}, {"OR", {{{"agent_id", "a2"}}, {{"topic", "drinks"}}}}},
      {{"user_id", "u1"}, {"NOT", {{{"run_id", "r1"}}}}},
      {{"user_id", "u1"}, {"agent_id", {"a1", "a2"}}},
  };
  // All three belong to u1 and a1, because the two ways of matching are only promised to agree on
  // payloads that already hold the required identity. They differ in run_id, topic and role, so
  // that the remaining conditions come out both true and false.
  const host::Json payloads[] = {
      {{"user_id", "u1"}, {"agent_id", "a1"}, {"run_id", "r1"}, {"topic", "drinks"}, {"role", "user"}, {"source", "u1"}},
      {{"user_id", "u1"}, {"agent_id", "a1"}, {"topic", "pets"}, {"role", "assistant"}},
      {{"user_id", "u1"}, {"agent_id", "a1"}, {"run_id", "r2"}},
  };
  for (const host::Json& filter_json : filters) {
    const Filter filter = Filter::compile(filter_json);
    // A filter with no required identity would have nothing to leave out, and the comparison below
    // would prove nothing.
    ASSERT_FALSE(filter.required_identity().empty()) << filter_json.dump();
    for (const host::Json& payload : payloads) {
      EXPECT_EQ(filter.matches_beyond_identity(payload), filter.matches(payload))
          << filter_json.dump() << " on " << payload.dump();
    }
  }
  // The identity equalities themselves are what is left out.
  const Filter owner = Filter::compile({{"user_id", "u1"}, {"topic", "drinks"}});
  // A stranger's row passes here, so callers of matches_beyond_identity must have checked the
  // identity themselves. The next line shows that the topic is still evaluated.
  EXPECT_TRUE(owner.matches_beyond_identity({{"user_id", "someone else"}, {"topic", "drinks"}}));
  EXPECT_FALSE(owner.matches_beyond_identity({{"user_id", "u1"}, {"topic", "pets"}}));
}

// Dates compare as instants only in the strict extended form every store reads alike, to the
// millisecond; any other text compares by its bytes.
struct InstantCase {
  const char* text;
  // Milliseconds since 1970-01-01 UTC, or nullopt for a text that is not read as an instant.
  std::optional<std::int64_t> millis;
};

TEST(FilterInstantMillis, ReadsTheStrictExtendedFormOnly) {
  // A date alone means midnight, and a missing offset means UTC: 10:00 adds 36,000,000 to
  // 1735689600000. Digits past the millisecond are cut, not rounded, so .1239 gives 123. Before
  // 1970 the cut still goes toward the earlier instant: half a millisecond before the epoch gives
  // -1, not 0. An offset of -00:30 moves the time 30 minutes later in UTC.
  const InstantCase cases[] = {
      {"2025-01-01", 1735689600000},
      {"2025-01-01T10:00", 1735725600000},
      {"2025-01-01T10:00:00Z", 1735725600000},
      {"2025-01-01T12:00:00+02:00", 1735725600000},
      {"2025-01-01T10:00:00.1239", 1735725600123},
      {"1969-12-31T23:59:59.9995Z", -1},
      {"2025-01-01T10:00:00.123456789-00:30", 1735727400123},
      {"2025-01-01 10:00:00", std::nullopt},
      {"20250101", std::nullopt},
      {"2025-W01", std::nullopt},
      {"2025-01-01T10", std::nullopt},
      {"2025-01-01T10:00:00+0200", std::nullopt},
      {"2025-01-01T10:00:00,5", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-01-01T10:00:00.", std::nullopt},
      {"drinks", std::nullopt},
  };
  for (const InstantCase& c : cases) EXPECT_EQ(filter_instant_millis(c.text), c.millis) << c.text;
}

// Numbers compare by their exact values: whole numbers beyond 2**53, where several share one
// double, stay apart, and a whole number against a double compares with the double's exact
// value.
struct NumberOrderCase {
  host::Json a;
  host::Json b;
  // Negative when a is below b, 0 when equal, positive when above; nullopt when there is no order,
  // as with NaN.
  std::optional<int> order;
};

TEST(FilterCompareNumbers, WholeNumbersAndDoublesCompareByExactValue) {
  // From here on doubles skip integers: 2**53 + 1 has no double of its own and would convert to
  // 2**53.
  constexpr std::int64_t two53 = std::int64_t{1} << 53;
  constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
  constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cases target shortcuts that fail. Converting integers to double would make 2**53 + 1 equal
  // 2**53. Casting unsigned to signed would turn 2**63 into the smallest int64 and place it below
  // max64. Truncating the double would make -1 equal -1.5. Equal pairs such as 1 and 1.0, or 0 and
  // -0.0, make sure that exactness does not separate numbers of the same value.
  const NumberOrderCase cases[] = {
      {two53 + 1, two53, 1},
      {two53, two53 + 1, -1},
      {two53 + 1, 9007199254740992.0, 1},
      {9007199254740992.0, two53 + 1, -1},
      {two53, 9007199254740992.0, 0},
      {two53 - 1, 9007199254740992.0, -1},
      {max64, max64 - 1, 1},
      {max64, 0x1p63, -1},  // the double nearest 2**63 - 1 is 2**63
      {min64, -0x1p63, 0},
      {min64, -0x1p64, 1},
      {min64, min64 + 1, -1},
      {std::uint64_t{1} << 63, max64, 1},
      {std::uint64_t{1} << 63, 0x1p63, 0},
      {max_u64, 0x1p64, -1},
      {max_u64, max_u64 - 1, 1},
      {max_u64, min64, 1},
      {1, 1.0, 0},
      {0, -0.0, 0},
      {0, 0.1, -1},
      {1, 0.9999999999999999, 1},
      {-1, -1.5, 1},
      {-2, -1.5, -1},
      {max64, 1e308, -1},
      {min64, -1e308, 1},
      {1e308, 0.1, 1},
      {0.1, 0.1, 0},
      {1, nan, std::nullopt},
      {nan, 1.0, std::nullopt},
  };
  for (const NumberOrderCase& c : cases) {
    EXPECT_EQ(compare_numbers(c.a, c.b), c.order) << c.a.dump() << " vs " << c.b.dump();
  }
}

// The same through the filters: an equality, a list and a range on 2**53 + 1 and 2**63 - 1.
TEST(MemoryVectorStoreFilters, WholeNumbersBeyondDoublesMatchExactly) {
  constexpr std::int64_t two53 = std::int64_t{1} << 53;
  constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
  const host::Json above = {{"n", two53 + 1}};
  const host::Json at = {{"n", two53}};
  EXPECT_TRUE(Filter::compile({{"n", two53 + 1}}).matches(above));
  EXPECT_FALSE(Filter::compile({{"n", two53 + 1}}).matches(at));
  // The double is exactly 2**53, the value 2**53 + 1 would round to, so comparing as doubles would
  // match here.
  EXPECT_FALSE(Filter::compile({{"n", 9007199254740992.0}}).matches(above));
  EXPECT_TRUE(Filter::compile({{"n", {{"gt", two53}}}}).matches(above));
  EXPECT_FALSE(Filter::compile({{"n", {{"gt", two53}}}}).matches(at));
  EXPECT_TRUE(Filter::compile({{"n", {{"ne", two53 + 1}}}}).matches(at));
  // Both numbers become 2**63 as doubles, so a rounded comparison would find max64 - 1 in the
  // list. The nin and lt checks below would then fail as well.
  EXPECT_FALSE(Filter::compile({{"n", {{"in", host::Json::array({max64})}}}}).matches({{"n", max64 - 1}}));
  EXPECT_TRUE(Filter::compile({{"n", {{"nin", host::Json::array({max64})}}}}).matches({{"n", max64 - 1}}));
  EXPECT_TRUE(Filter::compile({{"n", {{"lt", max64}}}}).matches({{"n", max64 - 1}}));
}

TEST(MemoryVectorStoreFilters, DatesOutsideTheStrictFormCompareAsTexts) {
  auto store = std::make_shared<MemoryVectorStore>(MemoryVectorStore::Options{.embedding_model_dims = 2});
  // The three lists run in parallel: the vector, payload and id at one index make one row. The
  // offset puts "aware" at 08:00 UTC.
  store->insert({{1.0f, 0.5f}, {1.0f, 0.5f}, {1.0f, 0.5f}},
                {{{"due", "2025-03-01T10:00:00+02:00"}}, {{"due", "2025-03-01 09:00:00"}},
                 {{"due", "2025-03-01T08:30:00.0009Z"}}},
                {"aware", "spaced", "fraction"});
  // 08:00Z and 08:30Z are after 07:59Z; "2025-03-01 09..." sorts before "2025-03-01T...".
  EXPECT_EQ(ids_of(store->list({.filters = {{"due", {{"gt", "2025-03-01T07:59:00Z"}}}}})),
            (std::set<std::string>{"aware", "fraction"}));
  // To the millisecond: 08:30:00.0009 is 08:30:00.000.
  EXPECT_EQ(ids_of(store->list({.filters = {{"due", {{"gte", "2025-03-01T08:30:00Z"}}}}})),
            (std::set<std::string>{"fraction"}));
  // Once cut to the millisecond, "fraction" equals the bound and gt excludes it. "aware" is half
  // an hour earlier, and "spaced" loses by bytes, as a space sorts before T.
  EXPECT_EQ(ids_of(store->list({.filters = {{"due", {{"gt", "2025-03-01T08:30:00Z"}}}}})), (std::set<std::string>{}));
}

// A condition that no value of the owners' rows can meet for its kind is named once per read
// that comes back short; one some value of its kind meets, one negated, or one on a key no row
// holds is not.
TEST(MemoryVectorStoreFilters, AConditionOfAKindNoStoredValueHasIsNamedOnce) {
  auto store = filled_store();
  // The part of the warning that follows the key name: which kind the condition has, and which
  // kind the stored values have.
  const std::string numbers_on_texts = "(a number condition, its values are texts)";
  const std::string texts_on_numbers = "(a text condition, its values are numbers)";
  struct Case {
    const char* name;
    host::Json filters;
    std::string named;  // empty: no warning
  };
  // What counts is whether any value in the owner's rows is of the condition's kind, not whether a
  // row matched. For u2 the only score is the number 5, so a condition on the text "5" is named.
  // In the OR case the score branch does find r1 and r3, yet the topic branch is still named
  // because it could never contribute.
  const Case cases[] = {
      {"number range on texts", {{"user_id", "u1"}, {"topic", {{"gte", 3}}}}, "topic " + numbers_on_texts},
      {"negated", {{"user_id", "u1"}, {"NOT", {{{"topic", {{"gte", 3}}}}}}}, ""},
      {"number range on lists of texts", {{"user_id", "u1"}, {"tags", {{"gt", 1}}}}, "tags " + numbers_on_texts},
      {"substring of a list of texts", {{"user_id", "u1"}, {"tags", {{"contains", "a"}}}}, ""},
      {"texts in a key of numbers", {{"user_id", "u1"}, {"score", {{"in", {"5", "9.5"}}}}}, "score " + texts_on_numbers},
      {"a key no row holds", {{"user_id", "u1"}, {"weight", {{"gte", 3}}}}, ""},
      {"one branch of an OR", {{"user_id", "u1"}, {"OR", {{{"topic", {{"gte", 3}}}}, {{"score", {{"gte", 5}}}}}}},
       "topic " + numbers_on_texts},
      {"the other owner's rows alone", {{"user_id", "u2"}, {"score", "5"}}, "score " + texts_on_numbers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool search : {false, true}) {
      // A fresh capture for each read, so a warning from list is not counted again for search.
      test_support::LogCapture logs("mem0.vector_stores.filters");
      if (search) store->search({.vectors = {1.0f, 0.5f}, .filters = c.filters, .top_k = 10});
      else store->list({.filters = c.filters});
      const std::vector<std::string> warnings = logs.texts();
      if (c.named.empty()) {
        EXPECT_EQ(warnings, std::vector<std::string>{});
        continue;
      }
      // Stops the test unless there is exactly one warning, which also guards the index on the
      // next line.
      ASSERT_EQ(warnings.size(), 1u);
      // Only the text up to "cause=" is fixed; the wording after it may change without breaking
      // this test.
      EXPECT_TRUE(warnings[0].starts_with("memory_filter_kind_unmet keys=" + c.named + " cause=")) << warnings[0];
    }
  }
  // A page the filter fills reads no further and says nothing.
  test_support::LogCapture logs("mem0.vector_stores.filters");
  // The same OR filter as above, which warned when the page came back short. Here one matching
  // row, r1 or r3, fills the limit of 1, so the read ends before there are grounds for a warning.
  store->list({.filters = {{"user_id", "u1"}, {"OR", {{{"topic", {{"gte", 3}}}}, {{"score", {{"gte", 5}}}}}}}, .limit = 1});
  EXPECT_EQ(logs.texts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace mem0
