// ElasticsearchDB's filters over the stand-in: every filter selects the documents the engine's
// own store selects for the same payloads, or both refuse it with the same error. The selection
// tables run on a live cluster too (ElasticsearchDBFilterOnRoadTest).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "mem0/vector_stores/filters.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "vesk_memory/elasticsearch_db_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace elasticsearch_db_filter_test {
namespace {

const std::string LONG_TEXT = std::string(300, 'x') + " needle";

// Payloads of every kind the filters read. Each key holds one kind of value (or null): a key
// whose values mix kinds across rows is outside what an index can answer exactly.
const std::vector<std::pair<std::string, Json>> ROWS = {
    {"r1",
     {{"user_id", "u1"}, {"data", "Likes Green Tea"}, {"topic", "drinks"}, {"label", "Food Court"}, {"n", 2},
      {"flag", true}, {"code", "2"}, {"due", "2025-03-01T10:00:00+02:00"}, {"tags", {"a", "b"}},
      {"created_at", "2025-01-01T10:00:00+00:00"}}},
    {"r2",
     {{"user_id", "u1"}, {"data", "plays chess? maybe*"}, {"topic", "Drinks"}, {"label", "Food"}, {"n", 2.5},
      {"flag", false}, {"code", "10"}, {"due", "2025-03-01 09:00:00"}, {"tags", {"b"}},
      {"created_at", "2025-03-01T10:00:00.5+02:00"}}},
    {"r3",
     {{"user_id", "u1"}, {"data", "a\\b backslash"}, {"topic", "food court"}, {"label", "Food Court"}, {"n", 10},
      {"code", "true"}, {"due", "2025-03-01T08:30:00.0009Z"}, {"tags", {"Green Tea"}},
      {"created_at", "2025-06-01T00:00:00Z"}, {"meta", {{"x", 1}}}}},
    {"r4",
     {{"user_id", "u2"}, {"data", "drinks coffee"}, {"topic", "drinks"}, {"n", -1.5}, {"flag", true},
      {"due", "2025-03-02"}, {"created_at", "2024-12-31T23:59:59.9999Z"}}},
    {"r5", {{"user_id", "u1"}, {"data", LONG_TEXT}, {"topic", LONG_TEXT}, {"label", nullptr}, {"due", "soon"}}},
    {"r6", {{"user_id", "u2"}, {"data", "Walks the dog"}, {"topic", nullptr}, {"code", "?"}}},
};

std::string dump(const Json& filters) { return filters.dump(); }

class ElasticsearchDBFilterTest : public ElasticsearchDBBothStoresTest {
 protected:
  explicit ElasticsearchDBFilterTest(test_support::ElasticsearchRoad road = test_support::ElasticsearchRoad::stand_in)
      : ElasticsearchDBBothStoresTest(ROWS, road) {}
};

// The selection tables, on the stand-in and on a live cluster.
class ElasticsearchDBFilterOnRoadTest : public ElasticsearchDBFilterTest,
                                        public ::testing::WithParamInterface<test_support::ElasticsearchRoad> {
 protected:
  ElasticsearchDBFilterOnRoadTest() : ElasticsearchDBFilterTest(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Roads, ElasticsearchDBFilterOnRoadTest, ::testing::ValuesIn(test_support::ELASTICSEARCH_ROADS),
                         road_test_name);

// Every operator on every field with operands of every kind.
TEST_P(ElasticsearchDBFilterOnRoadTest, EachOperatorOnEachKindSelectsWhatTheEngineSelects) {
  const std::vector<std::string> fields = {"user_id", "data", "topic", "label", "n",    "flag",   "code",
                                           "due",     "tags", "meta",  "created_at", "absent", "keywords"};
  const std::vector<Json> operands = {"drinks", "Food Court", "2", "true", "?", "*", "a\\b", "", "e", LONG_TEXT,
                                      "2025-03-01T07:59:00Z", "2025-03-01", 2, -1.5, true, nullptr};
  // gt and lte stand for the other two range operators.
  const std::vector<std::string> ops = {"ne", "gt", "lte", "contains", "icontains"};
  for (const std::string& field : fields) {
    for (const Json& operand : operands) {
      expect_same_selection({{field, operand}});
      for (const std::string& op : ops) expect_same_selection({{field, {{op, operand}}}});
      expect_same_selection({{field, {{"in", {operand, "b"}}}}});
      expect_same_selection({{field, {{"nin", {operand, nullptr}}}}});
    }
  }
}

TEST_P(ElasticsearchDBFilterOnRoadTest, LogicalFormsSelectWhatTheEngineSelects) {
  const std::vector<Json> leaves = {{{"topic", "drinks"}},
                                    {{"n", {{"gte", 2}}}},
                                    {{"data", {{"icontains", "tea"}}}},
                                    {{"label", nullptr}},
                                    {{"due", {{"lt", "2025-03-01T09:00:00Z"}}}},
                                    Json::object(),
                                    {{"AND", Json::array()}}};
  for (const Json& a : leaves) {
    for (const char* logical : {"NOT", "$not", "OR", "$or", "AND"}) {
      expect_same_selection({{logical, {a}}});
      expect_same_selection({{"user_id", "u1"}, {logical, {a}}});
      for (const Json& b : leaves) expect_same_selection({{logical, {a, b}}});
    }
    expect_same_selection({{"OR", {{{"NOT", {a}}}}}});
    expect_same_selection({{"NOT", {{{"OR", {a, {{"flag", false}}}}}}}});
    expect_same_selection({{"metadata", a}});
  }
}

TEST_P(ElasticsearchDBFilterOnRoadTest, KeywordListsSelectRowsHoldingAnyWord) {
  expect_same_selection({{"keywords", {{"in", {"CHESS", "coffee"}}}}});
  EXPECT_EQ(id_set_of(store->list({.filters = {{"keywords", {{"in", {"CHESS", "coffee"}}}}}})),
            (std::set<std::string>{"r2", "r4"}));
  EXPECT_EQ(id_set_of(store->list({.filters = {{"keywords", {"green tea"}}}})), (std::set<std::string>{"r1"}));
  EXPECT_EQ(id_set_of(store->list({.filters = {{"user_id", "u1"}, {"keywords", {{"nin", {"tea", "chess"}}}}}})),
            (std::set<std::string>{"r3", "r5"}));
}

// What the stand-in is asked, for the faults seen before: the wildcard characters of a
// substring are escaped, caller texts are matched whole, a negated always-true branch matches
// nothing.
struct ShapeCase {
  const char* name;
  Json filters;
  Json query;
  std::set<std::string> ids;
};

class ElasticsearchDBFilterShapeTest : public ElasticsearchDBFilterTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ElasticsearchDBFilterShapeTest, AsksTheIndexAndSelects) {
  server.clear_requests();
  EXPECT_EQ(id_set_of(store->list({.filters = GetParam().filters})), GetParam().ids);
  EXPECT_EQ(only_search_body()["query"], GetParam().query);
}

Json wildcard(const std::string& field, const std::string& pattern, bool folded) {
  return {{"wildcard", {{field, {{"value", pattern}, {"case_insensitive", folded}}}}}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticsearchDBFilterShapeTest,
    ::testing::Values(
        ShapeCase{"QuestionMarkIsAText", {{"data", {{"contains", "?"}}}}, wildcard("metadata.data", "*\\?*", false),
                  {"r2"}},
        // icontains asks the folded copy of the text, case-sensitively.
        ShapeCase{"StarAndBackslashAreTexts", {{"data", {{"icontains", {"*", "A\\B"}}}}},
                  {{"bool",
                    {{"filter",
                      {wildcard("folded.data", "*\\**", false), wildcard("folded.data", "*a\\\\b*", false)}}}}},
                  {}},
        ShapeCase{"CallerTextMatchedWhole", {{"label", {{"in", {"Food Court"}}}}},
                  {{"term", {{"metadata.label", "Food Court"}}}}, {"r1", "r3"}},
        ShapeCase{"CallerTextCaseKept", {{"topic", "drinks"}}, {{"term", {{"metadata.topic", "drinks"}}}},
                  {"r1", "r4"}},
        ShapeCase{"NumberEqualsByValue", {{"n", 2.0}}, {{"term", {{"metadata.n", 2.0}}}}, {"r1"}},
        ShapeCase{"NotOfAlwaysTrue", {{"NOT", {Json::object()}}},
                  {{"bool", {{"must_not", {{{"match_all", Json::object()}}}}}}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A text stored under a number key is left out of the number field (ignore_malformed) but is a
// value to the filters: a text operand there first asks whether any document holds such a text,
// and finding none, matches nothing.
TEST_F(ElasticsearchDBFilterTest, TextOperandOnNumbersAsksForLeftOutTextsThenMatchesNothing) {
  server.clear_requests();
  EXPECT_EQ(id_set_of(store->list({.filters = {{"n", "2"}}})), std::set<std::string>{});
  const auto searches = server.requests("search");
  ASSERT_EQ(searches.size(), 2u);
  const Json probe = {{"bool", {{"filter", Json::array({Json{{"term", {{"_ignored", "metadata.n"}}}}})}}}};
  EXPECT_EQ(searches[0].body["query"], probe);
  EXPECT_EQ(searches[1].body["query"], (Json{{"match_none", Json::object()}}));
}

// A key is null where the document does not list it among its keys holding a value, or lists
// a null item of a list under it ("<key>..null"), which Elasticsearch indexes as nothing. Asked
// once the index has shown that no document written before null items were listed (no "..")
// holds the key.
TEST_F(ElasticsearchDBFilterTest, NullIsAbsentOrANullItemOnceNoUnlistedDocumentHoldsTheKey) {
  server.clear_requests();
  EXPECT_EQ(id_set_of(store->list({.filters = {{"label", nullptr}}})), (std::set<std::string>{"r4", "r5", "r6"}));
  const auto searches = server.requests("search");
  ASSERT_EQ(searches.size(), 2u);
  const Json unlisted = {{"bool", {{"must_not", Json::array({Json{{"term", {{"keys", ".."}}}}})}}}};
  const Json probe = {
      {"bool", {{"filter", Json::array({Json{{"bool", {{"filter", Json::array({unlisted, Json{{"term", {{"keys", "label"}}}}})}}}}})}}}};
  EXPECT_EQ(searches[0].body["query"], probe);
  EXPECT_EQ(searches[1].body["query"],
            (Json{{"bool",
                   {{"should", Json::array({Json{{"bool", {{"must_not", Json::array({Json{{"term", {{"keys", "label"}}}}})}}}},
                                            Json{{"term", {{"keys", "label..null"}}}}})},
                    {"minimum_should_match", 1}}}}));
}

// The engine's refusals, raised before anything is asked of the index.
struct RefusedCase {
  const char* name;
  Json filters;
};

class ElasticsearchDBRefusedFilterTest : public ElasticsearchDBFilterTest,
                                         public ::testing::WithParamInterface<RefusedCase> {};

Json nested(const std::string& key, int levels, const std::string& inner = "") {
  Json filter = {{"user_id", "u1"}};
  for (int i = 0; i < levels; ++i) {
    filter = {{(!inner.empty() && i % 2 == 1) ? inner : key, Json::array({std::move(filter)})}};
  }
  return filter;
}

TEST_P(ElasticsearchDBRefusedFilterTest, EveryReadRaisesTheEnginesErrorAndAsksNothing) {
  const Json& filters = GetParam().filters;
  std::string expected;
  try {
    mem0::Filter::compile(filters);
    FAIL() << "the engine accepts " << dump(filters);
  } catch (const host::ValueError& e) {
    expected = e.message();
  }
  server.clear_requests();
  const auto expect_refused = [&](auto read) {
    try {
      read();
      ADD_FAILURE() << "no error for " << GetParam().name;
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), expected);
    }
  };
  expect_refused([&] { store->_build_es_filter(filters); });
  expect_refused([&] { store->list({.filters = filters}); });
  expect_refused([&] { store->list({.filters = filters, .limit = 10, .offset = 20'000}); });
  expect_refused([&] { store->search({.vectors = {1.0f, 0.5f}, .filters = filters, .top_k = 3}); });
  expect_refused([&] { store->open_list_cursor(filters); });
  expect_refused([&] { store->get_many({"r1"}, filters); });
  EXPECT_EQ(apis(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticsearchDBRefusedFilterTest,
    ::testing::Values(RefusedCase{"UnknownOperator", {{"category", {{"regex", "work"}}}}},
                      RefusedCase{"EmptyOperatorMapping", {{"user_id", "u1"}, {"topic", Json::object()}}},
                      RefusedCase{"ContainsNothing", {{"topic", {{"contains", Json::array()}}}}},
                      RefusedCase{"EmptyOr", {{"OR", Json::array()}}},
                      RefusedCase{"EmptyNot", {{"NOT", Json::array()}}},
                      RefusedCase{"EqOfList", {{"topic", {{"eq", {"drinks", "pets"}}}}}},
                      RefusedCase{"RangeOfNull", {{"n", {{"gt", nullptr}}}}},
                      RefusedCase{"RangeOfMapping", {{"n", {{"lt", {{"a", 1}}}}}}},
                      RefusedCase{"DeepDollarOr", nested("$or", 3000)},
                      RefusedCase{"DeepDollarNot", nested("$not", 3000)},
                      RefusedCase{"DeepAlternating", nested("$or", 3000, "NOT")}),
    [](const auto& info) { return std::string(info.param.name); });

// The filter goes with the ids: a document the filter does not hold for never comes back.
TEST_F(ElasticsearchDBFilterTest, GetManyAsksIdsAndFilterTogether) {
  server.clear_requests();
  const auto rows = store->get_many({"r4", "r1", "r6", "r1", "missing"}, {{"user_id", "u1"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "r1");
  EXPECT_EQ(*rows[0].payload, ROWS[0].second);
  const auto searches = server.requests("search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].body["query"],
            Json({{"bool",
                   {{"filter",
                     {{{"ids", {{"values", {"r4", "r1", "r6", "missing"}}}}},
                      {{"term", {{"metadata.user_id", "u1"}}}}}}}}}));
  for (const Json& hit : searches[0].response["hits"]["hits"]) EXPECT_EQ(hit["_id"], "r1");
  EXPECT_EQ(store->get_many({"r4", "r6"}, {{"user_id", "u2"}}).size(), 2u);
}

// An index whose mapping predates the metadata templates: what it can answer exactly is
// answered; what it cannot is refused, naming the key. The stand-in maps the other keys as
// Elasticsearch's dynamic mapping does, and its "_ignored" field names the keyword sub-fields
// that left a text out (https://www.elastic.co/guide/en/elasticsearch/reference/8.13/mapping-ignored-field.html).
class ElasticsearchDBOlderIndexTest : public ElasticsearchDBTest {
 protected:
  void SetUp() override {
    const Json keyword = {{"type", "keyword"}};
    const Json date = {{"type", "date"}, {"format", "strict_date_optional_time||epoch_millis"}};
    server.create_index("memories", {{"mappings",
                                      {{"properties",
                                        {{"vector", {{"type", "dense_vector"}, {"dims", 2}}},
                                         {"metadata",
                                          {{"properties",
                                            {{"user_id", keyword},
                                             {"notes", {{"type", "text"}}},
                                             {"slashed", {{"type", "date"}, {"format", "yyyy/MM/dd||epoch_millis"}}},
                                             {"created_at", date},
                                             {"updated_at", date},
                                             {"retrieved_at", date}}}}}}}}}});
    // Dynamic mapping reads the first of these as a date, and would refuse the others.
    for (auto [id, payload] : ROWS) {
      payload.erase("due");
      server.put_document("memories", id, {{"vector", {1, 0.5}}, {"metadata", payload}});
    }
    store = make_store({{"auto_create_index", false}});
  }
  std::unique_ptr<ElasticsearchDB> store;
};

TEST_F(ElasticsearchDBOlderIndexTest, AnswersExactlyOrRefuses) {
  struct Case {
    Json filters;
    std::set<std::string> ids;
    std::string refusal;
  };
  const auto refused = [](const std::string& key, const std::string& why) {
    return "Filter on '" + key + "' cannot be answered exactly by this Elasticsearch index (" + why +
           "); migrate the index to this version's layout (migrate_memory_store_index)";
  };
  const std::string long_texts = "texts longer than 256 characters are not indexed for it";
  const std::string cut_numbers = "its numbers are indexed as 'long', which does not keep every number as stored";
  const Case cases[] = {
      {{{"topic", "drinks"}}, {"r1", "r4"}, ""},
      {{{"label", {{"nin", {"Food Court"}}}}}, {"r2", "r4", "r5", "r6"}, ""},
      {{{"topic", {{"ne", "Drinks"}}}}, {"r1", "r3", "r4", "r5", "r6"}, ""},
      // The long field cut r2's 2.5 to 2: asked of it, {"n": 2} would select r2 too.
      {{{"n", 2}}, {}, refused("n", cut_numbers)},
      {{{"n", {{"gte", 10}}}}, {}, refused("n", cut_numbers)},
      // A boolean field holds the text "true" as the boolean true, which rows here hold.
      {{{"flag", "true"}},
       {},
       "Filter on 'flag' cannot be answered exactly by this Elasticsearch index (it holds booleans, which the index "
       "does not tell from the texts it reads as booleans)"},
      // Substrings and ranges are asked when no row in the owner scope holds a text the keyword
      // sub-field left out (r5 of u1 does).
      {{{"user_id", "u2"}, {"data", {{"contains", "coffee"}}}}, {"r4"}, ""},
      {{{"user_id", "u1"}, {"data", {{"contains", "chess"}}}}, {}, refused("data", long_texts)},
      // No text is kept case-folded, and Elasticsearch folds ASCII letters only.
      // An ASCII needle over ASCII texts: Elasticsearch's folding is the filters'. Any other
      // needle is refused.
      {{{"user_id", "u2"}, {"data", {{"icontains", "COFFEE"}}}}, {"r4"}, ""},
      {{{"user_id", "u2"}, {"data", {{"icontains", "CAFÉ"}}}},
       {},
       refused("data", "its texts are not kept case-folded, and Elasticsearch folds ASCII letters only")},
      {{{"topic", LONG_TEXT}}, {}, refused("topic", long_texts)},
      // Without companions "2" and "true" could be a number's and a boolean's texts as well as
      // texts: a range they fall in is refused; one no such text falls in is answered.
      {{{"code", {{"gt", "1"}}}},
       {},
       "Filter on 'code' cannot be answered exactly by this Elasticsearch index (it holds numbers or booleans, whose "
       "texts the index compares with texts)"},
      {{{"label", {{"gte", "Food Court"}}}}, {"r1", "r3"}, ""},
      {{{"label", {{"contains", "Court"}}}}, {"r1", "r3"}, ""},
      {{{"created_at", {{"gte", "2025-03-01T08:00:00Z"}}}}, {"r2", "r3"}, ""},
      {{{"created_at", "2025-06-01T00:00:00Z"}}, {}, refused("created_at", "its values have no text form for equality")},
      {{{"notes", {{"ne", "x"}}}}, {}, refused("notes", "it is mapped as 'text'")},
      // A pattern format reads "2025/03/01" as a date, which the engine compares as a text.
      {{{"slashed", {{"gte", "2025-01-01"}}}}, {}, refused("slashed", "its dates are read in formats the filters do not read dates in")},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(id_set_of(store->list({.filters = c.filters})), c.ids) << dump(c.filters);
      EXPECT_EQ(c.refusal, "") << dump(c.filters);
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), c.refusal) << dump(c.filters);
    }
  }
}

}  // namespace
}  // namespace elasticsearch_db_filter_test
}  // namespace vesk_memory::clients::testing
