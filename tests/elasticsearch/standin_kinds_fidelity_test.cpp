// The stand-in against the Elasticsearch reference (8.x): what a keyword-family field (keyword,
// wildcard) holds for a JSON number or boolean written under it, and the regexp query that
// finds terms by their shape. Each row names the reference page it comes from.
//
// A field whose first value was a text takes later numbers and booleans by coercing them to
// its type ("All subsequent values must be of the same data type or it must at least be
// possible to coerce subsequent values to the same data type"): a keyword term is the value's
// JSON text, 5 and "5" are one term, true and "true" another, and 5.0 stays "5.0" (a number
// "might be rendered in the JSON body as a true JSON number, e.g. 5, ... or as a floating
// point, e.g. 5.0"; the term is the number as the request wrote it).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "standin_fixture.hpp"

namespace elasticsearch::testing {
namespace {

using KindsIds = std::vector<std::string>;

constexpr const char* KINDS_ARRAY_PAGE =
    "https://www.elastic.co/guide/en/elasticsearch/reference/8.17/array.html";
constexpr const char* KINDS_COERCE_PAGE =
    "https://www.elastic.co/guide/en/elasticsearch/reference/8.17/coerce.html";
constexpr const char* KINDS_KEYWORD_PAGE =
    "https://www.elastic.co/guide/en/elasticsearch/reference/8.17/keyword.html";
constexpr const char* KINDS_REGEXP_PAGE =
    "https://www.elastic.co/guide/en/elasticsearch/reference/8.17/query-dsl-regexp-query.html";
constexpr const char* KINDS_REGEXP_SYNTAX_PAGE =
    "https://www.elastic.co/guide/en/elasticsearch/reference/8.17/regexp-syntax.html";

struct KindsTermCase {
  const char* name;
  // A query on "{field}", the keyword or the wildcard field.
  Json query;
  KindsIds expected;
  const char* reference;
};

// Rows, written by the client as JSON: "text" {"k": "Drinks"} (first, so the field is a
// text's), "five" 5, "five as text" "5", "five point zero" 5.0, "true" true, "true as text"
// "true", "big" 1e20, "negative zero" -0.0, "list" [7, "x", false], "comma" "5,0".
const KindsTermCase KINDS_TERM_CASES[] = {
    {"NumberAndItsTextAreOneTerm", {{"term", {{"{field}", "5"}}}}, {"five", "five as text"}, KINDS_ARRAY_PAGE},
    {"FractionKeepsItsWrittenForm", {{"term", {{"{field}", "5.0"}}}}, {"five point zero"}, KINDS_COERCE_PAGE},
    {"NumberOperandIsReadAsItsText", {{"term", {{"{field}", 5}}}}, {"five", "five as text"}, KINDS_KEYWORD_PAGE},
    {"BooleanAndItsTextAreOneTerm", {{"term", {{"{field}", "true"}}}}, {"true", "true as text"}, KINDS_ARRAY_PAGE},
    {"LargeNumberInExponentForm", {{"term", {{"{field}", "1e+20"}}}}, {"big"}, KINDS_COERCE_PAGE},
    {"NegativeZeroKeepsItsSign", {{"term", {{"{field}", "-0.0"}}}}, {"negative zero"}, KINDS_COERCE_PAGE},
    {"ListItemsEachATerm", {{"terms", {{"{field}", {"7", "false"}}}}}, {"list"}, KINDS_ARRAY_PAGE},
    {"WildcardSeesTheText", {{"wildcard", {{"{field}", {{"value", "*ru*"}}}}}}, {"true", "true as text"},
     KINDS_KEYWORD_PAGE},
    // Terms compare by their bytes: "10" < "5" < "Drinks" < "true".
    {"RangeOrdersTheTextsByBytes", {{"range", {{"{field}", {{"gte", "0"}, {"lt", ":"}}}}}},
     {"big", "comma", "five", "five as text", "five point zero", "list"}, KINDS_KEYWORD_PAGE},
    // A regexp matches the whole term.
    {"RegexpMatchesWholeTerms", {{"regexp", {{"{field}", {{"value", "-?[0-9]+(\\.[0-9]+)?"}}}}}},
     {"five", "five as text", "five point zero", "list", "negative zero"}, KINDS_REGEXP_PAGE},
    {"RegexpExponentAndGroups", {{"regexp", {{"{field}", "[0-9]+(\\.[0-9]+)?e[+\\-][0-9]+"}}}}, {"big"},
     KINDS_REGEXP_SYNTAX_PAGE},
    {"RegexpAlternativesAndAnyCharacter", {{"regexp", {{"{field}", {{"value", "tr.e|fals?e|x"}}}}}},
     {"list", "true", "true as text"}, KINDS_REGEXP_SYNTAX_PAGE},
    {"RegexpEscapedDotIsADot", {{"regexp", {{"{field}", "5\\.0"}}}}, {"five point zero"}, KINDS_REGEXP_SYNTAX_PAGE},
    // In a class "-" between two characters is a range; escaped, it is itself.
    {"RegexpEscapedHyphenInAClass", {{"regexp", {{"{field}", "5[\\+\\-\\.]0"}}}}, {"five point zero"},
     KINDS_REGEXP_SYNTAX_PAGE},
    {"RegexpRangeInAClass", {{"regexp", {{"{field}", "5[+-.]0"}}}}, {"comma", "five point zero"}, KINDS_REGEXP_SYNTAX_PAGE},
    {"RegexpQuotedLiteral", {{"regexp", {{"{field}", "\"1e+20\""}}}}, {"big"}, KINDS_REGEXP_SYNTAX_PAGE},
    // "&" (INTERSECTION, among the default flags ALL) binds looser than concatenation and
    // tighter than "|".
    {"RegexpIntersection", {{"regexp", {{"{field}", {{"value", "[0-9]+&5|tr.*&.*e"}}}}}},
     {"five", "five as text", "true", "true as text"}, KINDS_REGEXP_SYNTAX_PAGE},
    {"RegexpIntersectionOfGroups", {{"regexp", {{"{field}", "(-?[0-9]+(\\.[0-9]+)?)&([0-4].*|\"-\".*)"}}}},
     {"negative zero"}, KINDS_REGEXP_SYNTAX_PAGE},
};

class KindsTerms : public ::testing::TestWithParam<KindsTermCase> {
 protected:
  void SetUp() override {
    server.create_index("kinds", {{"mappings", {{"properties", {{"k", {{"type", "keyword"}}}, {"w", {{"type", "wildcard"}}}}}}}});
    const std::pair<const char*, Json> rows[] = {
        {"text", "Drinks"}, {"five", 5}, {"five as text", "5"}, {"five point zero", 5.0}, {"true", true},
        {"true as text", "true"}, {"big", 1e20}, {"negative zero", -0.0}, {"list", Json::array({7, "x", false})},
        {"comma", "5,0"}};
    for (const auto& [id, value] : rows) {
      es.index({.index = "kinds", .id = id, .document = {{"k", value}, {"w", value}}, .refresh = "true"});
    }
  }

  KindsIds found(const Json& query) const {
    KindsIds out;
    const Json hits = es.search({.index = "kinds", .body = {{"query", query}, {"size", 100}}}).body["hits"]["hits"];
    for (const auto& hit : hits) out.push_back(hit["_id"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  test_support::ElasticsearchServer server;
  Elasticsearch es{{.hosts = {server.base_url()}}};
};

// The query's "{field}" named as the keyword field, then as the wildcard field.
Json kinds_on_field(Json query, const std::string& field) {
  if (query.is_object()) {
    Json out = Json::object();
    for (auto& [key, value] : query.items()) out[key == "{field}" ? field : key] = kinds_on_field(value, field);
    return out;
  }
  if (query.is_array()) {
    for (Json& item : query) item = kinds_on_field(item, field);
  }
  return query;
}

TEST_P(KindsTerms, TheFieldHoldsTheTermsTheReferenceNames) {
  const KindsTermCase& c = GetParam();
  SCOPED_TRACE(c.reference);
  for (const char* field : {"k", "w"}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(found(kinds_on_field(c.query, field)), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(StandInFidelity, KindsTerms, ::testing::ValuesIn(KINDS_TERM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// "Regexp queries are only supported on keyword and text fields"-style refusals, and a pattern
// the syntax does not read, fail the search with the cluster's error body.
// https://www.elastic.co/guide/en/elasticsearch/reference/8.17/query-dsl-regexp-query.html
TEST(StandInFidelityRegexp, RefusedPatternsAndFieldsFailTheSearch) {
  test_support::ElasticsearchServer server;
  Elasticsearch es{{.hosts = {server.base_url()}}};
  server.create_index("kinds", {{"mappings", {{"properties", {{"k", {{"type", "keyword"}}}, {"n", {{"type", "long"}}}}}}}});
  es.index({.index = "kinds", .id = "one", .document = {{"k", "a"}, {"n", 1}}, .refresh = "true"});
  for (const Json& query : {Json{{"regexp", {{"n", "1"}}}}, Json{{"regexp", {{"k", "(a"}}}}, Json{{"regexp", {{"k", "[a"}}}}}) {
    SCOPED_TRACE(query.dump());
    try {
      es.search({.index = "kinds", .body = {{"query", query}}});
      ADD_FAILURE() << "the search was answered";
    } catch (const BadRequestError& e) {
      EXPECT_EQ(e.body()["status"], 400);
      EXPECT_EQ(e.body()["error"]["type"], "query_shard_exception");
      EXPECT_FALSE(e.body()["error"]["root_cause"].empty());
    }
  }
}

}  // namespace
}  // namespace elasticsearch::testing
