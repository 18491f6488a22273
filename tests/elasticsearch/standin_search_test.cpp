// The stand-in's search: queries, paging, sorting, _source, kNN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "standin_fixture.hpp"

namespace elasticsearch::testing {
namespace {

using Ids = std::vector<std::string>;

// Four small documents whose gaps matter as much as their values: c has no target, d has no
// created_at and no data, and only d has n. Tests add further documents where they need them.
// Without a sort, equal scores come back in the order written here, which the expected lists rely
// on.
class Queries : public StandInTest {
 protected:
  Queries() {
    // The only document with an array, so a term on "y" shows that each item is indexed by itself.
    server.put_document("memories", "a",
                        {{"metadata", {{"role", "user"}, {"source", "u1"}, {"target", "a1"}, {"data", "Likes green tea"},
                                       {"created_at", "2024-05-01T00:00:00Z"}, {"tags", {"x", "y"}}}}});
    server.put_document("memories", "b",
                        {{"metadata", {{"role", "assistant"}, {"source", "a1"}, {"target", "u1"}, {"data", "Prefers COFFEE"},
                                       {"created_at", "2024-05-03T00:00:00Z"}}}});
    // 12:00 at +02:00 is 10:00Z, the instant RangeReadsOffsets asks for with gte and lte both set
    // to it.
    server.put_document("memories", "c",
                        {{"metadata", {{"role", "user"}, {"source", "u2"}, {"data", "tea time"},
                                       {"created_at", "2024-04-01T12:00:00+02:00"}}}});
    server.put_document("memories", "d", {{"metadata", {{"role", "user"}, {"source", "u1"}, {"target", "a1"}, {"n", 7}}}});
  }
};

// The expected ids are in response order, so a row checks the ranking as well as the matches.
struct QueryCase {
  const char* name;
  Json query;
  Ids expected;
};

// The value may also be an object, such as value with case_insensitive, which gives the long form
// of the query.
Json term(const std::string& field, const Json& value) { return {{"term", {{field, value}}}}; }

// Text fields are matched token by token: "tea" finds a and c, while "green tea" equals no single
// token. The keyword sub-field holds the whole value with its case. In RangeOpenEnd a null bound
// is no bound, and a, created exactly at midnight on May 1, is outside lt. should needs one match
// when it stands alone and none beside a filter, where it only adds score: c comes first with 1,
// then a and d with 0.
const QueryCase QUERY_CASES[] = {
    {"MatchAll", {{"match_all", Json::object()}}, {"a", "b", "c", "d"}},
    {"MatchNone", {{"match_none", Json::object()}}, {}},
    {"TermOnKeyword", term("metadata.role", "user"), {"a", "c", "d"}},
    {"TermIsCaseSensitive", term("metadata.role", "User"), {}},
    {"TermCaseInsensitive", term("metadata.role", {{"value", "User"}, {"case_insensitive", true}}), {"a", "c", "d"}},
    {"TermOnATextFieldMatchesOneToken", term("metadata.data", "tea"), {"a", "c"}},
    {"TermOnATextFieldIsNotAnalysed", term("metadata.data", "green tea"), {}},
    {"TermOnTheKeywordSubField", term("metadata.data.keyword", "Likes green tea"), {"a"}},
    {"TermOnANumber", term("metadata.n", 7), {"d"}},
    {"TermOnAnArrayValue", term("metadata.tags.keyword", "y"), {"a"}},
    {"TermOnAnUnmappedField", term("metadata.nothing", "x"), {}},
    {"Terms", {{"terms", {{"metadata.source", {"u1", "u2"}}}}}, {"a", "c", "d"}},
    {"RangeOnDates", {{"range", {{"metadata.created_at", {{"gte", "2024-05-01T00:00:00Z"}}}}}}, {"a", "b"}},
    {"RangeReadsOffsets", {{"range", {{"metadata.created_at", {{"gte", "2024-04-01T10:00:00Z"}, {"lte", "2024-04-01T10:00:00Z"}}}}}}, {"c"}},
    {"RangeOpenEnd", {{"range", {{"metadata.created_at", {{"lt", "2024-05-01"}, {"gt", nullptr}}}}}}, {"c"}},
    {"Exists", {{"exists", {{"field", "metadata.target"}}}}, {"a", "b", "d"}},
    {"ExistsOnAnObject", {{"exists", {{"field", "metadata"}}}}, {"a", "b", "c", "d"}},
    {"WildcardOnTextTokens", {{"wildcard", {{"metadata.data", {{"value", "*te*"}}}}}}, {"a", "c"}},
    {"WildcardIsCaseSensitive", {{"wildcard", {{"metadata.data.keyword", {{"value", "*coffee*"}}}}}}, {}},
    {"WildcardCaseInsensitive",
     {{"wildcard", {{"metadata.data.keyword", {{"value", "*coffee*"}, {"case_insensitive", true}}}}}}, {"b"}},
    {"WildcardOnWholeKeywordValue", {{"wildcard", {{"metadata.data.keyword", "Likes*"}}}}, {"a"}},
    {"WildcardQuestionMark", {{"wildcard", {{"metadata.source", "u?"}}}}, {"a", "c", "d"}},
    {"Ids", {{"ids", {{"values", {"d", "b", "zz"}}}}}, {"b", "d"}},
    {"TermOnTheId", term("_id", "c"), {"c"}},
    {"TermsOnTheId", {{"terms", {{"_id", {"a", "d"}}}}}, {"a", "d"}},
    {"BoolShouldAloneNeedsOne", {{"bool", {{"should", {term("metadata.source", "u2"), term("metadata.target", "u1")}}}}}, {"b", "c"}},
    {"BoolShouldBesideFilterIsOptional",
     {{"bool", {{"filter", term("metadata.role", "user")}, {"should", term("metadata.source", "u2")}}}}, {"c", "a", "d"}},
    {"BoolMinimumShouldMatch",
     {{"bool", {{"should", {term("metadata.role", "user"), term("metadata.target", "a1")}}, {"minimum_should_match", 2}}}},
     {"a", "d"}},
    {"BoolMinimumShouldMatchAsText",
     {{"bool", {{"filter", term("metadata.role", "user")}, {"should", term("metadata.source", "u2")}, {"minimum_should_match", "1"}}}},
     {"c"}},
    {"BoolMustNot", {{"bool", {{"must_not", {{"exists", {{"field", "metadata.target"}}}}}}}}, {"c"}},
    {"BoolNested",
     {{"bool",
       {{"must", {{"bool", {{"should", {term("metadata.source", "u1"), term("metadata.source", "a1")}}, {"minimum_should_match", 1}}}}},
        {"must_not", term("metadata.n", 7)}}}},
     {"a", "b"}},
};

// WithParamInterface adds the parameter to a fixture that is already a test class, so the table
// runs against the four documents of Queries.
class QueryTable : public Queries, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTable, MatchesTheExpectedDocuments) {
  const QueryCase& c = GetParam();
  EXPECT_EQ(ids(search({{"query", c.query}})), c.expected);
}

INSTANTIATE_TEST_SUITE_P(StandIn, QueryTable, ::testing::ValuesIn(QUERY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Elasticsearch reference, null_value: "A null value cannot be indexed or searched. When a
// field is set to null, (or an empty array or an array of null values) it is treated as though
// that field has no values." Exists query: a field exists when it holds "a value other than
// null or []", including "Arrays containing null and another value, such as [null, "foo"]". So
// a null item is indexed as nothing, beside the items that are values.
TEST_F(StandInTest, NullItemsOfAListAreIndexedAsNothing) {
  server.put_document("memories", "null", {{"metadata", {{"tags", nullptr}}}});
  server.put_document("memories", "empty", {{"metadata", {{"tags", Json::array()}}}});
  // Unlike the empty array this one has an item, but the item is null, so the field still has no
  // value.
  server.put_document("memories", "only-null", {{"metadata", {{"tags", Json::array({nullptr})}}}});
  server.put_document("memories", "null-and-x", {{"metadata", {{"tags", Json::array({nullptr, "x"})}}}});
  server.put_document("memories", "x", {{"metadata", {{"tags", "x"}}}});
  server.put_document("memories", "missing", {{"metadata", {{"other", "x"}}}});
  const Json exists = {{"exists", {{"field", "metadata.tags"}}}};
  // Sorting on _doc fixes the order to the order of writing, so the lists can be compared without
  // sorting them.
  EXPECT_EQ(ids(search({{"query", exists}, {"sort", Json::array({"_doc"})}})), (Ids{"null-and-x", "x"}));
  // The other four of the six documents: null, empty, only-null and missing cannot be told apart
  // by a query.
  EXPECT_EQ(ids(search({{"query", {{"bool", {{"must_not", exists}}}}}, {"sort", Json::array({"_doc"})}})),
            (Ids{"null", "empty", "only-null", "missing"}));
  // The null in the list does not hide the "x" beside it.
  EXPECT_EQ(ids(search({{"query", term("metadata.tags.keyword", "x")}, {"sort", Json::array({"_doc"})}})),
            (Ids{"null-and-x", "x"}));
  // A null is no term: a term query asking for one is refused.
  EXPECT_THROW(search({{"query", term("metadata.tags.keyword", nullptr)}}), BadRequestError);
}

// A search reads each field under the mapping of the index it is in, and each search under the
// mappings as they are then: "v" is text in one index and a number in the other, and "w" is
// mapped only once its first document arrives.
TEST_F(StandInTest, EachIndexReadsAFieldUnderItsOwnMappingInEverySearch) {
  // No mapping is given for either index, so the first value decides: the text "10" makes v a text
  // with a keyword sub-field, the number 10 makes it numeric.
  server.put_document("texts", "t", {{"v", "10"}});
  server.put_document("numbers", "n", {{"v", 10}});
  // One request covers both indexes. The ids are sorted because the order between the two is not
  // what is tested.
  const auto found = [&](const Json& query) {
    Ids out = ids(es.search({.index = "texts,numbers", .body = {{"query", query}}}));
    std::sort(out.begin(), out.end());
    return out;
  };
  // The same operand is read twice: as the token "10" in texts and as the number 10 in numbers.
  EXPECT_EQ(found({{"term", {{"v", "10"}}}}), (Ids{"n", "t"}));
  EXPECT_EQ(found({{"range", {{"v", {{"gte", 9}}}}}}), (Ids{"n"})) << "the text \"10\" sorts before \"9\"";
  // Neither index maps w yet, and v.keyword exists only in texts. A clause on an unmapped field
  // matches nothing and raises no error, so t still comes back through the other clause.
  EXPECT_EQ(found({{"bool", {{"should", Json::array({term("w", "x"), term("v.keyword", "10")})}}}}), (Ids{"t"}));
  server.put_document("numbers", "w", {{"w", "x"}});
  // The same query as before the write. An answer that reused the earlier mappings would miss w.
  EXPECT_EQ(found({{"bool", {{"should", Json::array({term("w", "x"), term("v.keyword", "10")})}}}}), (Ids{"t", "w"}));
}

TEST_F(Queries, ScoresCountQueryClausesAndNotFilters) {
  // Each matching clause adds 1: a and d match both and score 2, c matches only the role and
  // scores 1, and b matches neither, so it is not a hit.
  const ApiResponse scored = search({{"query", {{"bool", {{"should", {term("metadata.role", "user"), term("metadata.target", "a1")}}}}}}});
  EXPECT_EQ(ids(scored), (Ids{"a", "d", "c"}));  // two matching clauses first
  EXPECT_EQ(scored.body["hits"]["max_score"], 2.0);
  // A bool query with nothing but a filter selects documents without scoring them.
  const ApiResponse filtered = search({{"query", {{"bool", {{"filter", term("metadata.role", "user")}}}}}});
  for (const auto& hit : filtered.body["hits"]["hits"]) EXPECT_EQ(hit["_score"], 0.0);
}

TEST_F(Queries, MalformedQueriesAreRefused) {
  // An unsupported or misspelt part has to fail loudly, because an ignored one would turn a wrong
  // query into a plausible answer. The rows cover an unsupported query type, a null term, terms
  // without a list, an unknown query inside bool, an unknown key in the body, and a date that does
  // not parse.
  const Json bad[] = {
      {{"query", {{"match_phrase", {{"metadata.data", "tea"}}}}}},
      {{"query", {{"term", {{"metadata.role", nullptr}}}}}},
      {{"query", {{"terms", {{"metadata.role", "user"}}}}}},
      {{"query", {{"bool", {{"must", {{"nope", Json::object()}}}}}}}},
      {{"quer", {{"match_all", Json::object()}}}},
      {{"query", {{"range", {{"metadata.created_at", {{"gte", "yesterday"}}}}}}}},
  };
  for (const auto& body : bad) {
    SCOPED_TRACE(body.dump());
    EXPECT_THROW(search(body), BadRequestError);
  }
}

// Fifteen documents, more than the default page of ten and fewer than two such pages. The vectors
// turn further away from (1, 0) as i grows, and all of them are valid kNN neighbours.
class Paging : public StandInTest {
 protected:
  Paging() {
    for (int i = 0; i < 15; ++i) {
      server.put_document("memories", "m" + std::to_string(i),
                          {{"vector", {1.0, 0.1 * i}}, {"metadata", {{"role", "user"}, {"rank", i}}}});
    }
  }
};

TEST_F(Paging, TenHitsComeBackUnlessASizeIsGiven) {
  const ApiResponse page = search({{"query", {{"match_all", Json::object()}}}});
  EXPECT_EQ(page.body["hits"]["hits"].size(), 10u);
  // The total counts every match, not the hits on the page.
  EXPECT_EQ(page.body["hits"]["total"], (Json{{"value", 15}, {"relation", "eq"}}));
  EXPECT_EQ(search({{"size", 0}}).body["hits"]["hits"].size(), 0u);
  // Rows 12 to 14 are all that is left, so the page is short and not an error.
  EXPECT_EQ(ids(search({{"from", 12}, {"size", 10}})), (Ids{"m12", "m13", "m14"}));
  // kNN neighbours beyond the page size are cut to it as well.
  const ApiResponse knn = search({{"knn", {{"field", "vector"}, {"query_vector", {1.0, 0.0}}, {"k", 15}, {"num_candidates", 30}}}});
  EXPECT_EQ(knn.body["hits"]["hits"].size(), 10u);
  // k is 15, so there are 15 neighbours; the default size cuts only what is returned.
  EXPECT_EQ(knn.body["hits"]["total"]["value"], 15);
}

TEST_F(Paging, TheResultWindowEndsAtTenThousand) {
  // 9990 + 10 is exactly 10000, the last window allowed. Starting far past the 15 documents is no
  // error by itself.
  EXPECT_NO_THROW(search({{"from", 9990}, {"size", 10}}));
  try {
    search({{"from", 9995}, {"size", 10}});
    ADD_FAILURE() << "no error raised";
  } catch (const BadRequestError& e) {
    EXPECT_EQ(e.body()["error"]["type"], "illegal_argument_exception");
    // rfind with position 0 yields 0 only when the reason begins with this text, so more words may
    // follow it.
    EXPECT_EQ(e.body()["error"]["reason"].get<std::string>().rfind(
                  "Result window is too large, from + size must be less than or equal to: [10000] but was [10005].", 0),
              0u);
  }
  EXPECT_THROW(search({{"size", -1}}), BadRequestError);
  // search_after already says where the page starts, so it cannot be combined with a from above 0.
  EXPECT_THROW(search({{"sort", {"metadata.rank"}}, {"search_after", {3}}, {"from", 1}}), BadRequestError);
}

TEST_F(Queries, SortingPlacesMissingValuesAndReportsSortValues) {
  struct Case {
    const char* name;
    Json sort;
    Ids expected;
    // One list per hit, kept as JSON so that a null and a 64-bit number can stand in the same
    // table.
    Json values;  // each hit's "sort"
  };
  // A date sort reports a missing value as the extreme 64-bit number that puts it in the requested
  // place: the lowest for descending with missing last, the highest for ascending. A keyword sort
  // reports null instead.
  constexpr auto LOW = std::numeric_limits<std::int64_t>::min();
  constexpr auto HIGH = std::numeric_limits<std::int64_t>::max();
  // Dates are reported in epoch milliseconds: 1714521600000 is 2024-05-01T00:00:00Z. In "two keys"
  // a and d tie on u1, and d, which has no created_at, reports LOW and so follows a in the
  // descending order. The outer Json::array is needed because a plain braced list of pairs
  // starting with a text would become an object.
  const Case cases[] = {
      {"keyword asc, missing last", Json::array({{{"metadata.target", {{"order", "asc"}, {"missing", "_last"}}}}}),
       {"a", "d", "b", "c"}, Json::array({{"a1"}, {"a1"}, {"u1"}, {nullptr}})},
      {"keyword desc, missing last", Json::array({{{"metadata.target", {{"order", "desc"}, {"missing", "_last"}}}}}),
       {"b", "a", "d", "c"}, Json::array({{"u1"}, {"a1"}, {"a1"}, {nullptr}})},
      {"keyword asc, missing first", Json::array({{{"metadata.target", {{"order", "asc"}, {"missing", "_first"}}}}}),
       {"c", "a", "d", "b"}, Json::array({{nullptr}, {"a1"}, {"a1"}, {"u1"}})},
      {"date desc, missing last", Json::array({{{"metadata.created_at", {{"order", "desc"}, {"missing", "_last"}}}}}),
       {"b", "a", "c", "d"}, Json::array({{1714694400000}, {1714521600000}, {1711965600000}, {LOW}})},
      {"date asc by default", Json::array({"metadata.created_at"}),
       {"c", "a", "b", "d"}, Json::array({{1711965600000}, {1714521600000}, {1714694400000}, {HIGH}})},
      {"two keys", Json::array({{{"metadata.source", "asc"}}, {{"metadata.created_at", "desc"}}}),
       {"b", "a", "d", "c"}, Json::array({{"a1", 1714694400000}, {"u1", 1714521600000}, {"u1", LOW}, {"u2", 1711965600000}})},
      {"unmapped with unmapped_type", Json::array({{{"metadata.nothing", {{"unmapped_type", "keyword"}}}}}),
       {"a", "b", "c", "d"}, Json::array({{nullptr}, {nullptr}, {nullptr}, {nullptr}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiResponse response = search({{"sort", c.sort}});
    EXPECT_EQ(ids(response), c.expected);
    Json values = Json::array();
    for (const auto& hit : response.body["hits"]["hits"]) {
      values.push_back(hit["sort"]);
      // With a sort no score is computed, and it is reported as null, not as 0.
      EXPECT_EQ(hit["_score"], nullptr);
    }
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(response.body["hits"]["max_score"], nullptr);
  }
  const ApiResponse tracked = search({{"sort", {"metadata.created_at"}}, {"track_scores", true}});
  // Without a query every document matches with the constant score 1, and track_scores makes it
  // visible beside the sort.
  EXPECT_EQ(tracked.body["hits"]["hits"][0]["_score"], 1.0);
}

TEST_F(Queries, SortingNeedsASortableMappedField) {
  // Three separate reasons: a text field has only tokens, an unmapped field needs unmapped_type,
  // and an object has no value of its own.
  for (const Json& sort : {Json::array({"metadata.data"}), Json::array({"metadata.nothing"}), Json::array({"metadata"})}) {
    SCOPED_TRACE(sort.dump());
    EXPECT_THROW(search({{"sort", sort}}), BadRequestError);
  }
  // The id can be queried but, as in Elasticsearch 8, not sorted on.
  try {
    search({{"sort", Json::array({{{"_id", "asc"}}})}});
    ADD_FAILURE() << "no error raised";
  } catch (const BadRequestError& e) {
    EXPECT_EQ(e.body()["error"]["reason"],
              "Fielddata access on the _id field is disallowed, you can re-enable it by updating the dynamic cluster "
              "setting: indices.id_field_data.enabled");
  }
}

TEST_F(Queries, SearchAfterContinuesStrictlyAfterTheGivenSortValues) {
  // This sort gives a (a1), d (a1), b (u1), c (missing).
  const Json sort = Json::array({{{"metadata.target", {{"order", "asc"}, {"missing", "_last"}}}}});
  // Rows tied with the given values are skipped: without a tiebreaker they are lost.
  EXPECT_EQ(ids(search({{"sort", sort}, {"search_after", {"a1"}}})), (Ids{"b", "c"}));
  EXPECT_EQ(ids(search({{"sort", sort}, {"search_after", {"u1"}}})), (Ids{"c"}));
  // null stands for the missing value. Missing values come last here, so nothing follows them.
  EXPECT_EQ(ids(search({{"sort", sort}, {"search_after", {nullptr}}})), (Ids{}));
  // This sort gives b, a, c, d. The cursor below is a's created_at.
  const Json dated = Json::array({{{"metadata.created_at", {{"order", "desc"}, {"missing", "_last"}}}}});
  EXPECT_EQ(ids(search({{"sort", dated}, {"search_after", {1714521600000}}})), (Ids{"c", "d"}));
  // A date cursor may also be given as text; it is read as the same instant as the milliseconds
  // above.
  EXPECT_EQ(ids(search({{"sort", dated}, {"search_after", {"2024-05-01T00:00:00Z"}}})), (Ids{"c", "d"}));
  // The cursor needs one value for each sort key.
  EXPECT_THROW(search({{"sort", dated}, {"search_after", {1, 2}}}), BadRequestError);
  // Without a sort there are no values the cursor could be compared with.
  EXPECT_THROW(search({{"search_after", {1}}}), BadRequestError);
}

TEST_F(Queries, SourceFilteringKeepsWhatIsNamed) {
  server.put_document("memories", "v", {{"vector", {0.5, 0.5}}, {"metadata", {{"role", "tool"}, {"data", "x"}}}, {"text", "t"}});
  const Json only_v = {{"ids", {{"values", {"v"}}}}};
  struct Case {
    Json spec;
    Json expected;  // null: no _source
  };
  // A bare list means includes. Naming an object keeps all of it, while a dotted path keeps just
  // that leaf inside its parent. Excludes keep everything else: without vector and metadata.data,
  // the role and text remain. false removes the _source key altogether, which is why the expected
  // null is checked with contains.
  const Case cases[] = {
      {{{"includes", {"metadata"}}}, {{"metadata", {{"role", "tool"}, {"data", "x"}}}}},
      {{{"includes", {"metadata.role"}}}, {{"metadata", {{"role", "tool"}}}}},
      {{"metadata.data", "text"}, {{"metadata", {{"data", "x"}}}, {"text", "t"}}},
      {{{"excludes", {"vector", "metadata.data"}}}, {{"metadata", {{"role", "tool"}}}, {"text", "t"}}},
      {{{"includes", {"meta*"}}}, {{"metadata", {{"role", "tool"}, {"data", "x"}}}}},
      {false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.dump());
    // Stored by value, since the response is a temporary and a reference into its body would
    // dangle.
    const Json hit = search({{"query", only_v}, {"_source", c.spec}}).body["hits"]["hits"][0];
    if (c.expected.is_null()) {
      EXPECT_FALSE(hit.contains("_source"));
    } else {
      EXPECT_EQ(hit["_source"], c.expected);
    }
  }
  // A get by id filters by the same path rules as a search.
  EXPECT_EQ(es.get({.index = "memories", .id = "v", .source_includes = {"metadata.role"}}).body["_source"],
            (Json{{"metadata", {{"role", "tool"}}}}));
}

// Against the query vector (1, 0) the cosines are p 1, q 0.8, r 0 and s -1, so nearness runs p, q,
// r, s. The update times run in another order (s, q, r, p), which lets a test tell the two
// rankings apart. The document without a vector can never be a neighbour, although it matches a
// filter on the user role.
class Knn : public StandInTest {
 protected:
  Knn() {
    put("p", {1.0, 0.0}, "user", "2024-05-01T00:00:00Z");
    put("q", {0.8, 0.6}, "user", "2024-05-03T00:00:00Z");
    put("r", {0.0, 1.0}, "assistant", "2024-05-02T00:00:00Z");
    put("s", {-1.0, 0.0}, "user", "2024-05-04T00:00:00Z");
    server.put_document("memories", "no-vector", {{"metadata", {{"role", "user"}}}});
  }

  void put(const std::string& id, std::vector<double> vector, const std::string& role, const std::string& updated) {
    server.put_document("memories", id, {{"vector", vector}, {"metadata", {{"role", role}, {"updated_at", updated}}}});
  }

  // num_candidates is 2 * k because a value below k is refused. A null filter is left out of the
  // clause; otherwise it may be one query or a list of queries.
  static Json knn(int k, const Json& filter = nullptr) {
    Json clause = {{"field", "vector"}, {"query_vector", {1.0, 0.0}}, {"k", k}, {"num_candidates", 2 * k}};
    if (!filter.is_null()) clause["filter"] = filter;
    return clause;
  }
};

TEST_F(Knn, TheNearestKComeBackScoredAsOnePlusCosineOverTwo) {
  const ApiResponse response = search({{"knn", knn(2)}});
  EXPECT_EQ(ids(response), (Ids{"p", "q"}));
  EXPECT_DOUBLE_EQ(response.body["hits"]["hits"][0]["_score"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(response.body["hits"]["hits"][1]["_score"].get<double>(), (1.0 + 0.8) / 2.0);
  // The neighbours are the matches, so the total is k and not the number of documents.
  EXPECT_EQ(response.body["hits"]["total"]["value"], 2);

  const ApiResponse all = search({{"knn", knn(4)}});
  EXPECT_EQ(ids(all), (Ids{"p", "q", "r", "s"}));
  // s points the opposite way: (1 - 1) / 2 is 0. A score of 0 does not drop a neighbour.
  EXPECT_DOUBLE_EQ(all.body["hits"]["hits"][3]["_score"].get<double>(), 0.0);
}

TEST_F(Knn, TheFilterNarrowsTheCandidatesBeforeTheNearestAreTaken) {
  // A post-filter would drop p and q and return nothing; a pre-filter finds r.
  EXPECT_EQ(ids(search({{"knn", knn(2, term("metadata.role", "assistant"))}})), (Ids{"r"}));
  // A filter given as a list. The fourth user document has no vector, so three neighbours are all
  // there are.
  EXPECT_EQ(ids(search({{"knn", knn(3, Json::array({term("metadata.role", "user")}))}})), (Ids{"p", "q", "s"}));
  // Only r passes this filter, so fewer than k hits come back; the rest is not filled up with
  // excluded rows.
  EXPECT_EQ(ids(search({{"knn", knn(2, {{"bool", {{"must_not", term("metadata.role", "user")}}}})}})), (Ids{"r"}));
}

TEST_F(Knn, ASortOrdersTheNeighboursAndScoresStayWhenTracked) {
  const ApiResponse response = search({{"knn", knn(3)},
                                       {"sort", Json::array({{{"metadata.updated_at", {{"order", "desc"}, {"missing", "_last"}}}}})},
                                       {"track_scores", true}});
  // s has the newest update but is only the fourth nearest, so it is missing: the neighbours are
  // chosen first and the sort merely arranges them.
  EXPECT_EQ(ids(response), (Ids{"q", "r", "p"}));
  // q scores (1 + 0.8) / 2 and r below it (1 + 0) / 2, the same values as without a sort.
  EXPECT_DOUBLE_EQ(response.body["hits"]["hits"][0]["_score"].get<double>(), 0.9);
  EXPECT_DOUBLE_EQ(response.body["hits"]["hits"][1]["_score"].get<double>(), 0.5);
}

// Elasticsearch reference, kNN search ("knn" of the search API, and the kNN retriever):
// "similarity (Optional, float) The minimum similarity required for a document to be
// considered a match. The similarity value calculated relates to the raw similarity used. Not
// the document score." For a cosine field the bound is the cosine itself, while the hit's
// _score is (1 + cosine) / 2 (dense_vector, "similarity"). So 0.3 keeps p (cosine 1) and q
// (0.8) but not r (cosine 0, _score 0.5), which a bound on the score would keep.
TEST_F(Knn, TheSimilarityBoundIsOnTheRawCosineNotOnTheScore) {
  // The bound is inclusive: 0.8 keeps q, 0.0 keeps r and -1.0 keeps s, each lying exactly on it.
  const struct {
    double bound;
    Ids expected;
  } cases[] = {{0.9, {"p"}}, {0.8, {"p", "q"}}, {0.3, {"p", "q"}}, {0.0, {"p", "q", "r"}}, {-1.0, {"p", "q", "r", "s"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    // k covers all four vectors, so only the bound can remove a hit.
    Json clause = knn(4);
    clause["similarity"] = c.bound;
    const ApiResponse response = search({{"knn", clause}});
    EXPECT_EQ(ids(response), c.expected);
    // The hits kept are still scored as (1 + cosine) / 2.
    EXPECT_DOUBLE_EQ(response.body["hits"]["hits"][0]["_score"].get<double>(), 1.0);
  }
}

TEST_F(Knn, BadKnnRequestsAreRefused) {
  // Each row breaks one rule of an otherwise valid clause: fewer candidates than k, three
  // dimensions against stored vectors of two, a zero vector (which has no cosine), k of 0, more
  // than 10000 candidates, a field that holds no vectors, no num_candidates, and a similarity that
  // is not a number.
  const Json bad[] = {
      {{"field", "vector"}, {"query_vector", {1.0, 0.0}}, {"k", 3}, {"num_candidates", 2}},
      {{"field", "vector"}, {"query_vector", {1.0, 0.0, 0.0}}, {"k", 1}, {"num_candidates", 2}},
      {{"field", "vector"}, {"query_vector", {0.0, 0.0}}, {"k", 1}, {"num_candidates", 2}},
      {{"field", "vector"}, {"query_vector", {1.0, 0.0}}, {"k", 0}, {"num_candidates", 2}},
      {{"field", "vector"}, {"query_vector", {1.0, 0.0}}, {"k", 1}, {"num_candidates", 10001}},
      {{"field", "metadata.role"}, {"query_vector", {1.0, 0.0}}, {"k", 1}, {"num_candidates", 2}},
      {{"field", "vector"}, {"query_vector", {1.0, 0.0}}, {"k", 1}},
      {{"field", "vector"}, {"query_vector", {1.0, 0.0}}, {"k", 1}, {"num_candidates", 2}, {"similarity", "high"}},
  };
  for (const auto& clause : bad) {
    SCOPED_TRACE(clause.dump());
    EXPECT_THROW(search({{"knn", clause}}), BadRequestError);
  }
}

}  // namespace
}  // namespace elasticsearch::testing
