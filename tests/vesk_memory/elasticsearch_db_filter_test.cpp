#include <gtest/gtest.h>

#include "vesk_memory/elasticsearch_db_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace {

using vesk_core::LogLevel;

Json term(const std::string& field, const Json& value) {
  return {{"bool", {{"should", Json::array({{{"term", {{field, value}}}}, {{"term", {{field + ".keyword", value}}}}})},
                    {"minimum_should_match", 1}}}};
}
Json terms(const std::string& field, const Json& values) {
  return {{"bool", {{"should", Json::array({{{"terms", {{field, values}}}}, {{"terms", {{field + ".keyword", values}}}}})},
                    {"minimum_should_match", 1}}}};
}
Json must(std::initializer_list<Json> clauses) {
  Json list = Json::array();
  for (const Json& clause : clauses) list.push_back(clause);
  return {{"bool", {{"must", list}}}};
}
Json iwild(const std::string& field, const std::string& pattern) {
  return {{"wildcard", {{field, {{"value", pattern}, {"case_insensitive", true}}}}}};
}

struct FilterCase {
  const char* name;
  Json filters;
  Json expected;  // null: no clause
  std::vector<std::string> warnings = {};
};

class ElasticsearchDBFilterTest : public ElasticsearchDBTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ElasticsearchDBFilterTest, Translation) {
  auto store = make_store({{"auto_create_index", false}});
  const Json before = GetParam().filters;
  const Json clause = store->_build_es_filter(GetParam().filters);
  EXPECT_EQ(clause.dump(), GetParam().expected.dump());
  EXPECT_EQ(GetParam().filters, before);
  EXPECT_EQ(logs.texts(LogLevel::warning), GetParam().warnings);
}

const Json OR_TIME = {{"OR", {{{"created_at", {{"gte", "S"}}}}, {{{"updated_at", {{"gte", "S"}}}}}}}};

INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticsearchDBFilterTest,
    ::testing::Values(
        FilterCase{"none", nullptr, nullptr},
        FilterCase{"empty", Json::object(), nullptr},
        FilterCase{"single_field_keeps_wrapper", {{"user_id", "u"}}, must({term("metadata.user_id", "u")})},
        FilterCase{"logical_only_unwrapped",
                   {{"OR", {{{"agent_id", "a"}}}}},
                   {{"bool", {{"should", {must({term("metadata.agent_id", "a")})}}, {"minimum_should_match", 1}}}}},
        FilterCase{"worked_example_leaf_after_logical",
                   {{"user_id", "U"},
                    {"OR", {{{"created_at", {{"gte", "S"}}}}, {{"updated_at", {{"gte", "S"}}}}}},
                    {"keywords", {{"icontains", "K"}}}},
                   must({{{"bool",
                           {{"should",
                             {must({{{"range", {{"metadata.created_at", {{"gte", "S"}}}}}}}),
                              must({{{"range", {{"metadata.updated_at", {{"gte", "S"}}}}}}})}},
                            {"minimum_should_match", 1}}}},
                         must({term("metadata.user_id", "U"), iwild("metadata.data", "*K*")})})},
        FilterCase{"list_and_eq_list", {{"user_id", {"a", "b"}}, {"agent_id", {{"eq", {"c"}}}}},
                   must({terms("metadata.user_id", {"a", "b"}), terms("metadata.agent_id", {"c"})})},
        FilterCase{"in_and_nin_plain_terms", {{"user_id", {{"in", {"a", "b"}}, {"nin", {"c"}}}}},
                   must({{{"terms", {{"metadata.user_id", {"a", "b"}}}}},
                         {{"bool", {{"must_not", {{"terms", {{"metadata.user_id", {"c"}}}}}}}}}})},
        FilterCase{"range_after_other_operators", {{"created_at", {{"lte", "T2"}, {"eq", "X"}, {"gte", "T1"}}}},
                   must({term("metadata.created_at", "X"),
                         {{"range", {{"metadata.created_at", {{"lte", "T2"}, {"gte", "T1"}}}}}}})},
        FilterCase{"ne_single_clause", {{"role", {{"ne", "user"}}}},
                   must({{{"bool", {{"must_not", term("metadata.role", "user")}}}}})},
        FilterCase{"contains_keywords_case_sensitive", {{"keywords", {{"contains", "K"}}}},
                   must({{{"wildcard", {{"metadata.data", "*K*"}}}}})},
        FilterCase{"keywords_plain_value_is_a_field", {{"keywords", "K"}}, must({term("metadata.keywords", "K")})},
        // Any one of the words in the memory text, as the single-keyword form.
        FilterCase{"keywords_in_any_word_of_text", {{"keywords", {{"in", {"tea", "Green Tea"}}}}},
                   must({{{"bool",
                           {{"should", {iwild("metadata.data", "*tea*"), iwild("metadata.data", "*Green Tea*")}},
                            {"minimum_should_match", 1}}}}})},
        FilterCase{"keywords_in_empty_matches_nothing", {{"keywords", {{"in", Json::array()}}}},
                   must({{{"match_none", Json::object()}}})},
        FilterCase{"metadata_group", {{"metadata", {{"keywords", {{"icontains", "K"}}}, {"source", "X"}, {"OR", "Y"}}}},
                   must({iwild("metadata.data", "*K*"), term("metadata.source", "X"), term("metadata.OR", "Y")})},
        FilterCase{"metadata_not_a_mapping", {{"metadata", "X"}}, must({term("metadata.metadata", "X")})},
        FilterCase{"dollar_and_is_a_field", {{"$and", {{{"a", 1}}}}}, must({terms("metadata.$and", {{{"a", 1}}})})},
        FilterCase{"icontains_list_all_required", {{"source", {{"icontains", {"X", 7}}}}},
                   must({iwild("metadata.source", "*X*"), iwild("metadata.source", "*7*")})},
        FilterCase{"null_and_empty_list", {{"run_id", nullptr}, {"actor_id", Json::array()}},
                   must({term("metadata.run_id", nullptr), terms("metadata.actor_id", Json::array())})},
        FilterCase{"not_and_dollar_not",
                   {{"NOT", {{{"role", "a"}}, {{"role", "b"}}}}, {"$not", {{{"role", "c"}}}}},
                   must({{{"bool", {{"must_not", {must({term("metadata.role", "a")}), must({term("metadata.role", "b")})}}}}},
                         {{"bool", {{"must_not", {must({term("metadata.role", "c")})}}}}}})},
        FilterCase{"nested_any_depth",
                   {{"AND", {{{"OR", {{{"NOT", {{{"user_id", "u"}}}}}}}}}}},
                   {{"bool",
                     {{"must",
                       {{{"bool",
                          {{"should", {{{"bool", {{"must_not", {must({term("metadata.user_id", "u")})}}}}}}},
                           {"minimum_should_match", 1}}}}}}}}}},
        FilterCase{"unknown_operator_only", {{"user_id", {{"between", 1}}}}, nullptr,
                   {"Unknown Elasticsearch filter operator: between"}},
        FilterCase{"empty_operator_mapping", {{"user_id", Json::object()}}, nullptr},
        FilterCase{"empty_branch_dropped",
                   {{"AND", {{{"user_id", {{"between", 1}}}}, {{"agent_id", "a"}}}}},
                   {{"bool", {{"must", {must({term("metadata.agent_id", "a")})}}}}},
                   {"Unknown Elasticsearch filter operator: between"}},
        FilterCase{"logical_entry_yielding_nothing_dropped", {{"OR", Json::array()}, {"user_id", "u"}},
                   must({term("metadata.user_id", "u")})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElasticsearchDBTest, MalformedFilterFails) {
  auto store = make_store({{"auto_create_index", false}});
  EXPECT_THROW(store->_build_es_filter(Json::array({1})), host::Exception);
  EXPECT_THROW(store->_build_es_filter({{"AND", {"text"}}}), host::Exception);
  EXPECT_THROW(store->_build_es_filter({{"OR", 3}}), host::Exception);
}

// Against the stand-in: the mapped memory text answers multi-word and mixed-case keywords.
struct KeywordCase {
  const char* name;
  Json filters;
  std::vector<std::string> ids;
};

class ElasticsearchDBKeywordTest : public ElasticsearchDBTest, public ::testing::WithParamInterface<KeywordCase> {};

TEST_P(ElasticsearchDBKeywordTest, MatchesMemoryText) {
  auto store = make_store();
  store->insert({{1, 0}, {0, 1}, {1, 1}},
                {{{"data", "Likes Green Tea"}, {"updated_at", "2024-01-03T00:00:00Z"}},
                 {{"data", "plays chess"}, {"updated_at", "2024-01-02T00:00:00Z"}},
                 {{"data", "drinks coffee"}, {"updated_at", "2024-01-01T00:00:00Z"}}},
                {"tea", "chess", "coffee"});
  std::vector<std::string> ids;
  for (const auto& row : store->list({.filters = GetParam().filters})) ids.push_back(row.id);
  EXPECT_EQ(ids, GetParam().ids);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticsearchDBKeywordTest,
    ::testing::Values(KeywordCase{"icontains_multi_word_mixed_case", {{"keywords", {{"icontains", "green tea"}}}}, {"tea"}},
                      KeywordCase{"contains_is_case_sensitive", {{"keywords", {{"contains", "green tea"}}}}, {}},
                      KeywordCase{"contains_exact_case", {{"keywords", {{"contains", "Green Tea"}}}}, {"tea"}},
                      KeywordCase{"in_any_of_words", {{"keywords", {{"in", {"CHESS", "coffee"}}}}}, {"chess", "coffee"}},
                      KeywordCase{"in_none_of_words", {{"keywords", {{"in", {"golf"}}}}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk_memory::clients::testing
