// The stand-in against the Elasticsearch reference (8.x line), one table per construct: case
// folding of case_insensitive queries, dotted field names, the total fields limit, the bool
// nesting limit and the kNN parameters. Each row names the page it comes from.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "standin_fixture.hpp"

namespace elasticsearch::testing {
namespace {

// The error object of a refused request, or null when it succeeded.
template <class Request>
Json refusal_of(Request request) {
  try {
    request();
  } catch (const ApiError& e) {
    return e.body();
  }
  return nullptr;
}

// ---- case_insensitive ------------------------------------------------------------------------

constexpr const char* TERM_PAGE = "https://www.elastic.co/guide/en/elasticsearch/reference/current/query-dsl-term-query.html";
constexpr const char* WILDCARD_PAGE =
    "https://www.elastic.co/guide/en/elasticsearch/reference/current/query-dsl-wildcard-query.html";

struct FoldingRow {
  const char* page;
  const char* stored;
  Json query;  // asked of the keyword field "word"
  bool found;
};

Json ci_term(const char* value) { return {{"term", {{"word", {{"value", value}, {"case_insensitive", true}}}}}}; }
Json ci_wildcard(const char* value) {
  return {{"wildcard", {{"word", {{"value", value}, {"case_insensitive", true}}}}}};
}

// "Allows ASCII case insensitive matching": ASCII letters fold, one code point at a time;
// nothing else does, and no letter becomes two.
const FoldingRow FOLDING_ROWS[] = {
    {TERM_PAGE, "Food Court", ci_term("FOOD COURT"), true},
    {TERM_PAGE, "Café", ci_term("CAFé"), true},
    {TERM_PAGE, "Café", ci_term("CAFÉ"), false},
    {TERM_PAGE, "Straße", ci_term("STRASSE"), false},
    {TERM_PAGE, "STRASSE", ci_term("straße"), false},
    {TERM_PAGE, "ΣΟΦΙΑ", ci_term("σοφια"), false},
    {TERM_PAGE, "\xE2\x84\xAA" "elvin", ci_term("kelvin"), false},  // KELVIN SIGN
    {WILDCARD_PAGE, "Food Court", ci_wildcard("*COURT*"), true},
    {WILDCARD_PAGE, "Café au lait", ci_wildcard("*CAFÉ*"), false},
    {WILDCARD_PAGE, "Café au lait", ci_wildcard("*CAFé*"), true},
    {WILDCARD_PAGE, "Straße", ci_wildcard("*SS*"), false},
    {WILDCARD_PAGE, "Straße", ci_wildcard("*STRAß*"), true},
};

TEST_F(StandInTest, CaseInsensitiveQueriesFoldAsciiLettersOnly) {
  server.create_index("folding", {{"mappings", {{"properties", {{"word", {{"type", "keyword"}}}}}}}});
  for (const FoldingRow& row : FOLDING_ROWS) {
    SCOPED_TRACE(std::string(row.page) + " " + row.stored + " " + row.query.dump());
    server.put_document("folding", "doc", {{"word", row.stored}});
    const ApiResponse answer = es.search({.index = "folding", .body = {{"query", row.query}}});
    EXPECT_EQ(ids(answer), row.found ? std::vector<std::string>{"doc"} : std::vector<std::string>{});
  }
}

// ---- Dotted field names ----------------------------------------------------------------------

// Dots in names are object paths.
constexpr const char* SUBOBJECTS_PAGE = "https://www.elastic.co/guide/en/elasticsearch/reference/8.3/subobjects.html";
// The refusals' reasons, as the cluster gives them.
constexpr const char* AMBIGUOUS_ISSUE = "https://github.com/elastic/elasticsearch/issues/28948";
constexpr const char* DOTS_THREAD = "https://discuss.elastic.co/t/is-there-a-way-to-allow-dots-in-the-fieldname/90134";
constexpr const char* ONLY_DOTS_ISSUE = "https://github.com/elastic/elasticsearch/issues/21862";

struct DottedRow {
  const char* page;
  Json source;
  // Null: accepted. Else the reason of the error's cause ("caused_by"), or of the error itself
  // when it has no cause.
  Json refusal;
};

const DottedRow DOTTED_ROWS[] = {
    {SUBOBJECTS_PAGE, {{"a.b", "x"}}, nullptr},
    {SUBOBJECTS_PAGE, {{"a", {{"b.c", "x"}}}}, nullptr},
    {AMBIGUOUS_ISSUE, {{"", "x"}}, "field name cannot be an empty string"},
    {ONLY_DOTS_ISSUE, {{".", "x"}}, "field name cannot contain only dots"},
    {ONLY_DOTS_ISSUE, {{"..", "x"}}, "field name cannot contain only dots"},
    {AMBIGUOUS_ISSUE, {{".a", "x"}}, "object field starting or ending with a [.] makes object resolution ambiguous: [.a]"},
    {DOTS_THREAD, {{"a...b", "x"}}, "object field starting or ending with a [.] makes object resolution ambiguous: [a...b]"},
    {AMBIGUOUS_ISSUE, {{"a. .b", "x"}}, "object field cannot contain only whitespace: ['a. .b']"},
    // Trailing dots are dropped as the name is split, so "a." is "a" (the issue's second case).
    {AMBIGUOUS_ISSUE, {{"a.", "x"}}, nullptr},
    {SUBOBJECTS_PAGE, {{"a", 1}, {"a.b", 2}},
     "[1:1] Could not dynamically add mapping for field [a.b]. Existing mapping for [a] must be of type object but "
     "found [long]."},
    {SUBOBJECTS_PAGE, {{"a.b", 2}, {"a", 1}},
     "[1:1] object mapping for [a] tried to parse field [a] as object, but found a concrete value"},
};

TEST_F(StandInTest, DottedNamesAreObjectPathsAndNamesOfNoPathAreRefused) {
  int n = 0;
  for (const DottedRow& row : DOTTED_ROWS) {
    SCOPED_TRACE(std::string(row.page) + " " + row.source.dump());
    const std::string index = "dotted-" + std::to_string(n++);
    server.create_index(index);
    const Json refusal =
        refusal_of([&] { es.index({.index = index, .id = "doc", .document = row.source}); });
    if (row.refusal.is_null()) {
      EXPECT_TRUE(refusal.is_null()) << refusal.dump();
      continue;
    }
    ASSERT_FALSE(refusal.is_null());
    EXPECT_EQ(refusal["status"], 400);
    EXPECT_EQ(refusal["error"]["type"], "document_parsing_exception");
    const Json& cause = refusal["error"].contains("caused_by") ? refusal["error"]["caused_by"] : refusal["error"];
    EXPECT_EQ(cause["reason"], row.refusal);
    EXPECT_EQ(refusal["error"]["root_cause"][0]["type"], "document_parsing_exception");
    EXPECT_TRUE(server.mappings(index).value("properties", Json::object()).empty()) << "nothing was mapped";
  }
}

// A dotted name and the nested objects it stands for are one field, mapped and queried alike.
TEST_F(StandInTest, ADottedNameIsFoundAtItsPathLikeTheObjectsItNames) {
  server.create_index("paths");
  server.put_document("paths", "flat", {{"metadata", {{"a.b", "x"}}}});
  server.put_document("paths", "nested", {{"metadata", {{"a", {{"b", "x"}}}}}});
  server.put_document("paths", "other", {{"metadata", {{"a", {{"c", "x"}}}}}});
  const Json mapped = server.mappings("paths")["properties"]["metadata"]["properties"]["a"];
  EXPECT_TRUE(mapped.contains("properties")) << mapped.dump();
  EXPECT_FALSE(mapped.contains("type")) << "an object, not a field: " << mapped.dump();
  const ApiResponse answer =
      es.search({.index = "paths", .body = {{"query", {{"term", {{"metadata.a.b.keyword", "x"}}}}}}});
  EXPECT_EQ(ids(answer), (std::vector<std::string>{"flat", "nested"}));
  const ApiResponse present =
      es.search({.index = "paths", .body = {{"query", {{"exists", {{"field", "metadata.a.b"}}}}}}});
  EXPECT_EQ(ids(present), (std::vector<std::string>{"flat", "nested"}));
  // The source comes back as it was written.
  EXPECT_EQ(es.get({.index = "paths", .id = "flat"}).body["_source"], Json({{"metadata", {{"a.b", "x"}}}}));
}

// ---- index.mapping.total_fields.limit ----------------------------------------------------------

constexpr const char* LIMIT_PAGE =
    "https://www.elastic.co/guide/en/elasticsearch/reference/8.18/mapping-settings-limit.html";

// Field and object mappings count, multi-fields too; the default limit is 1000. A document
// that would map a field past the limit is refused whole, and nothing of it is mapped.
TEST_F(StandInTest, TheTotalFieldsLimitRefusesADocumentMappingFieldsPastIt) {
  struct LimitRow {
    const char* page;
    Json settings;
    Json source;  // into an empty index
    bool refused;
  };
  Json thousand = Json::object();  // 1000 numbers: 1 object + 1000 fields
  for (int i = 0; i < 1000; ++i) thousand["k" + std::to_string(i)] = i;
  Json nine_hundred_ninety_nine = Json::object();
  for (int i = 0; i < 999; ++i) nine_hundred_ninety_nine["k" + std::to_string(i)] = i;
  const LimitRow rows[] = {
      {LIMIT_PAGE, Json::object(), {{"m", nine_hundred_ninety_nine}}, false},  // 1000 fields
      {LIMIT_PAGE, Json::object(), {{"m", thousand}}, true},                   // 1001
      {LIMIT_PAGE, {{"index.mapping.total_fields.limit", 3}}, {{"a", 1}, {"b", 2}, {"c", 3}}, false},
      {LIMIT_PAGE, {{"index.mapping.total_fields.limit", 3}}, {{"a", 1}, {"b", 2}, {"c", {{"d", 1}}}}, true},
      // A text field with its keyword multi-field counts two.
      {LIMIT_PAGE, {{"index", {{"mapping", {{"total_fields", {{"limit", 3}}}}}}}}, {{"a", 1}, {"t", "text"}}, false},
      {LIMIT_PAGE, {{"index", {{"mapping", {{"total_fields", {{"limit", 2}}}}}}}}, {{"a", 1}, {"t", "text"}}, true},
  };
  int n = 0;
  for (const LimitRow& row : rows) {
    SCOPED_TRACE(std::string(row.page) + " row " + std::to_string(n));
    const std::string index = "limited-" + std::to_string(n++);
    server.create_index(index, {{"settings", row.settings}});
    const Json refusal = refusal_of([&] { es.index({.index = index, .id = "doc", .document = row.source}); });
    if (!row.refused) {
      EXPECT_TRUE(refusal.is_null()) << refusal.dump();
      continue;
    }
    ASSERT_FALSE(refusal.is_null());
    EXPECT_EQ(refusal["status"], 400);
    EXPECT_EQ(refusal["error"]["type"], "illegal_argument_exception");
    EXPECT_TRUE(refusal["error"]["reason"].get<std::string>().rfind("Limit of total fields [", 0) == 0)
        << refusal.dump();
    EXPECT_TRUE(server.mappings(index).value("properties", Json::object()).empty());
    EXPECT_FALSE(server.stored(index, "doc").has_value());
  }
  // A mapping update past the limit is refused the same way.
  server.create_index("limited-mapping", {{"settings", {{"index.mapping.total_fields.limit", 1}}}});
  const Json refusal = refusal_of([&] {
    es.indices().put_mapping(
        {.index = "limited-mapping",
         .body = Json{{"properties", {{"a", {{"type", "long"}}}, {"b", {{"type", "long"}}}}}}});
  });
  EXPECT_EQ(refusal["error"]["reason"], "Limit of total fields [1] has been exceeded");
}

// ---- indices.query.bool.max_nested_depth -------------------------------------------------------

// Elasticsearch 8 parses queries nested at most 30 levels deep (the setting's 8.x default),
// every query object one level; a deeper one refuses the whole search with a 400.
constexpr const char* SEARCH_SETTINGS_PAGE =
    "https://www.elastic.co/guide/en/elasticsearch/reference/current/search-settings.html";

Json nested_bools(int levels) {
  Json query = {{"match_all", Json::object()}};
  for (int i = 1; i < levels; ++i) query = {{"bool", {{"must_not", Json::array({std::move(query)})}}}};
  return query;
}

TEST_F(StandInTest, QueriesNestedDeeperThanThirtyLevelsAreRefused) {
  server.put_document("memories", "m", {{"metadata", {{"role", "user"}}}});
  struct DepthRow {
    const char* page;
    int levels;
    bool refused;
  };
  const DepthRow rows[] = {{SEARCH_SETTINGS_PAGE, 29, false}, {SEARCH_SETTINGS_PAGE, 30, false},
                           {SEARCH_SETTINGS_PAGE, 31, true}, {SEARCH_SETTINGS_PAGE, 200, true}};
  for (const DepthRow& row : rows) {
    SCOPED_TRACE(std::string(row.page) + " " + std::to_string(row.levels));
    for (const bool as_knn_filter : {false, true}) {
      const Json body = as_knn_filter ? Json{{"knn",
                                             {{"field", "vector"},
                                              {"query_vector", {1.0, 0.0}},
                                              {"k", 1},
                                              {"num_candidates", 1},
                                              {"filter", nested_bools(row.levels)}}}}
                                      : Json{{"query", nested_bools(row.levels)}};
      const Json refusal = refusal_of([&] { search(body); });
      if (!row.refused) {
        EXPECT_TRUE(refusal.is_null()) << refusal.dump();
        continue;
      }
      ASSERT_FALSE(refusal.is_null());
      EXPECT_EQ(refusal["status"], 400);
      EXPECT_EQ(refusal["error"]["type"], "x_content_parse_exception");
      EXPECT_EQ(refusal["error"]["caused_by"]["type"], "illegal_argument_exception");
      EXPECT_EQ(refusal["error"]["caused_by"]["reason"],
                "The nested depth of the query exceeds the maximum nested depth for bool queries set in "
                "[indices.query.bool.max_nested_depth]");
    }
  }
}

// ---- kNN parameters ------------------------------------------------------------------------------

constexpr const char* KNN_PAGE = "https://www.elastic.co/guide/en/elasticsearch/reference/current/knn-search-api.html";
constexpr const char* KNN_RETRIEVER_PAGE =
    "https://elastic.co/docs/reference/elasticsearch/rest-apis/retrievers/knn-retriever";

TEST_F(StandInTest, KnnParametersAreCheckedAsTheClusterChecksThem) {
  server.put_document("memories", "m", {{"vector", {1.0, 0.0}}, {"metadata", {{"role", "user"}}}});
  struct KnnRow {
    const char* page;
    Json k;
    Json num_candidates;
    std::optional<std::string> refusal;  // the error's reason
  };
  const KnnRow rows[] = {
      {KNN_RETRIEVER_PAGE, 1, 1, std::nullopt},
      {KNN_RETRIEVER_PAGE, 10, 10'000, std::nullopt},
      {KNN_PAGE, 0, 10, "[k] must be greater than 0"},
      {KNN_RETRIEVER_PAGE, 5, 4, "[num_candidates] cannot be less than [k]"},
      {KNN_RETRIEVER_PAGE, 5, 10'001, "[num_candidates] cannot exceed [10000]"},
      {KNN_PAGE, 1.5, 10, "[1:1] [knn] failed to parse field [k]"},
      {KNN_PAGE, 1, "many", "[1:1] [knn] failed to parse field [num_candidates]"},
  };
  for (const KnnRow& row : rows) {
    SCOPED_TRACE(std::string(row.page) + " k=" + row.k.dump() + " num_candidates=" + row.num_candidates.dump());
    const Json body = {{"knn", {{"field", "vector"}, {"query_vector", {1.0, 0.0}}, {"k", row.k}, {"num_candidates", row.num_candidates}}}};
    const Json refusal = refusal_of([&] { search(body); });
    if (!row.refusal) {
      EXPECT_TRUE(refusal.is_null()) << refusal.dump();
      continue;
    }
    ASSERT_FALSE(refusal.is_null());
    EXPECT_EQ(refusal["status"], 400);
    EXPECT_EQ(refusal["error"]["reason"], *row.refusal);
  }
}

}  // namespace
}  // namespace elasticsearch::testing
