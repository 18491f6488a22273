/*
 * Tests what building the Elasticsearch store does with its options: how extension keys are split
 * off and merged over defaults, which values are refused, and which node URL, headers and requests
 * result. With auto_create_index false a store is built without a request, so those tests read the
 * outcome from the store object. Left on, construction itself talks to the test server, and the
 * recorded requests are the evidence. The table-driven tests each pair a set of options with the
 * expected result, and the last two call the merge and pop helpers directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "elasticsearch/elasticsearch.hpp"
#include "host/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_config.hpp"
#include "vesk_memory/elasticsearch_db_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace {

Json default_sort() { return DEFAULT_MEMORIES_SORT(); }

// One row of the extension table: extra goes on top of the fixture's options, while knn and sort
// are what the finished store must report.
struct ExtensionCase {
  const char* name;
  Value::Map extra;
  Json knn;
  Json sort;
};

class ElasticsearchDBExtensionTest : public ElasticsearchDBTest,
                                     public ::testing::WithParamInterface<ExtensionCase> {};

TEST_P(ElasticsearchDBExtensionTest, ExtensionKeysArePoppedAndMerged) {
  Value::Map extra = GetParam().extra;
  // Index creation is switched off so that the empty request log checked at the end can hold.
  extra.insert_or_assign("auto_create_index", false);
  const Value::Map given = options(extra);
  ElasticsearchDB store(given);
  EXPECT_EQ(store.knn_search_defaults(), GetParam().knn);
  EXPECT_EQ(store.knn_search_defaults().dump(), GetParam().knn.dump());  // key order too
  EXPECT_EQ(store.memories_sort(), GetParam().sort);
  EXPECT_EQ(given, options(extra));  // the caller's options are untouched
  EXPECT_TRUE(server.requests().empty());
}

// What the store reports when nothing is overridden. An override merges into it key by key: a
// multiplier of 4 replaces the 2 and track_scores stays, while a new key such as sort is added
// after both.
const Json KNN_DEFAULTS = {{"num_candidates_multiplier", 2}, {"track_scores", true}};

// Null and false count as no override and leave the defaults. The sort differs: an empty list is a
// real value and replaces the default sort with an empty one, while a mapping in its place is
// ignored without an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticsearchDBExtensionTest,
    ::testing::Values(
        ExtensionCase{"none", {}, KNN_DEFAULTS, default_sort()},
        ExtensionCase{"multiplier",
                      {{"vesk_knn_search_defaults", Value::map({{"num_candidates_multiplier", 4}})}},
                      {{"num_candidates_multiplier", 4}, {"track_scores", true}},
                      default_sort()},
        ExtensionCase{"extra_sort_key",
                      {{"vesk_knn_search_defaults", Value::map({{"sort", Value::List{}}})}},
                      {{"num_candidates_multiplier", 2}, {"track_scores", true}, {"sort", Json::array()}},
                      default_sort()},
        ExtensionCase{"null_knn", {{"vesk_knn_search_defaults", nullptr}}, KNN_DEFAULTS, default_sort()},
        ExtensionCase{"false_knn", {{"vesk_knn_search_defaults", false}}, KNN_DEFAULTS, default_sort()},
        ExtensionCase{"empty_sort", {{"vesk_list_sort", Value::List{}}}, KNN_DEFAULTS, Json::array()},
        ExtensionCase{"mapping_sort_ignored", {{"vesk_list_sort", Value::map({{"a", 1}})}}, KNN_DEFAULTS, default_sort()},
        ExtensionCase{"null_index_settings", {{"vesk_index_settings", nullptr}}, KNN_DEFAULTS, default_sort()}),
    [](const auto& info) { return std::string(info.param.name); });

// Null and false fall back to the defaults in the table above, but a list with an element in it is
// a type error.
TEST_F(ElasticsearchDBTest, KnnDefaultsThatAreNotAMappingFailConstruction) {
  EXPECT_THROW(make_store({{"vesk_knn_search_defaults", Value::List{1}}}), host::TypeError);
}

// The candidate multiplier is checked where the store is configured: one Elasticsearch can
// never take (or one that has no whole value at all) fails construction, before any request.
TEST_F(ElasticsearchDBTest, AMultiplierOutOfRangeFailsConstructionAndAnyKStaysInRange) {
  // Each value is paired with the text the error must show for it, in Python's notation: strings
  // quoted, true as True, lists in brackets. 0.5 is refused because truncation leaves 0, below the
  // minimum of 1, and true is not accepted as a 1.
  const std::pair<Value, const char*> refused[] = {
      {Value(1e39), "1e+39"},          {Value(0), "0"},
      {Value(-3), "-3"},               {Value(10'001), "10001"},
      {Value(0.5), "0.5"},             {Value(std::numeric_limits<double>::infinity()), "inf"},
      {Value("abc"), "'abc'"},         {Value("1e39"), "'1e39'"},
      {Value(true), "True"},           {Value(Value::List{2}), "[2]"},
  };
  for (const auto& [multiplier, shown] : refused) {
    SCOPED_TRACE(shown);
    try {
      make_store({{"vesk_knn_search_defaults", Value::map({{"num_candidates_multiplier", multiplier}})}});
      ADD_FAILURE() << "accepted";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), std::string("num_candidates_multiplier must be a whole number from 1 to 10000, not ") + shown);
    }
  }
  // Index creation was left on for these stores, so an empty log shows that the multiplier is
  // checked before the index is touched.
  EXPECT_TRUE(server.requests().empty());

  // A fraction is truncated, as int() does; the largest multiplier keeps the candidates within
  // the 10,000 Elasticsearch takes. A k it would refuse is never sent: above 10,000 (however
  // large) it is refused, below 1 it asks for no rows.
  auto store = make_store({{"vesk_knn_search_defaults", Value::map({{"num_candidates_multiplier", 10'000.9}})}});
  // The second k, about 4.6e18, times the multiplier of 10000 would not fit in 64 bits, so this
  // case covers a k that has to be refused on its own value and not on the product.
  for (const std::int64_t k : {std::int64_t{10'001}, std::numeric_limits<std::int64_t>::max() / 2}) {
    SCOPED_TRACE(k);
    try {
      store->search({.vectors = {1, 0}, .top_k = k});
      ADD_FAILURE() << "sent";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "Elasticsearch kNN search takes at most 10000 results (top_k or limit), not " +
                                 std::to_string(k));
    }
  }
  for (const std::int64_t k : {std::int64_t{0}, std::int64_t{-1}}) {
    EXPECT_TRUE(store->search({.vectors = {1, 0}, .top_k = k}).empty()) << k;
  }
  // Filtered to searches because building this store has already sent its index requests.
  EXPECT_TRUE(server.requests("search").empty());
  store->search({.vectors = {1, 0}, .top_k = 3});
  // 10000.9 was truncated to 10000, and 3 * 10000 = 30000 candidates are capped at 10000.
  EXPECT_EQ(only_search_body()["knn"]["num_candidates"], 10'000);
}

TEST_F(ElasticsearchDBTest, UnknownOptionFailsConstruction) {
  EXPECT_THROW(make_store({{"auto_create_index", false}, {"shards", 3}}), host::TypeError);
}

// Options for a store, and the single node URL its client must end up with.
struct HostCase {
  const char* name;
  Value::Map fields;
  std::string url;
};

class ElasticsearchDBHostTest : public ::testing::TestWithParam<HostCase> {};

// The node URL the client is built with; no request is sent.
TEST_P(ElasticsearchDBHostTest, HostUrl) {
  Value::Map given = GetParam().fields;
  // The hosts in the table are made up, so index creation at construction would try to reach them.
  given.insert_or_assign("auto_create_index", false);
  ElasticsearchDB store(given);
  EXPECT_EQ(store.client().hosts(), std::vector<std::string>{GetParam().url});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticsearchDBHostTest,
    ::testing::Values(HostCase{"port", {{"host", "localhost"}, {"port", 9200}}, "http://localhost:9200"},
                      HostCase{"no_port", {{"host", "localhost"}}, "http://localhost"},
                      HostCase{"ssl", {{"host", "es.internal"}, {"port", 9243}, {"use_ssl", true}}, "https://es.internal:9243"},
                      HostCase{"scheme_kept", {{"host", "http://es"}, {"port", 9200}, {"use_ssl", true}}, "http://es:9200"},
                      // Behind a reverse proxy: the path kept, the port before it.
                      HostCase{"path_kept", {{"host", "http://proxy/es"}, {"port", 9200}}, "http://proxy:9200/es"},
                      HostCase{"port_in_the_host_and_beside_it", {{"host", "http://es:9200"}, {"port", 9200}},
                               "http://es:9200"},
                      HostCase{"empty_cloud_id_falls_back", {{"host", "h"}, {"cloud_id", ""}}, "http://h"},
                      // "name:" + base64("example.com$abc$def")
                      HostCase{"cloud_id_wins",
                               {{"host", "h"}, {"port", 1}, {"cloud_id", "name:ZXhhbXBsZS5jb20kYWJjJGRlZg=="}},
                               "https://abc.example.com:443"}),
    [](const auto& info) { return std::string(info.param.name); });

// An authorization of nullopt means the header must be absent, not empty.
struct AuthCase {
  const char* name;
  Value::Map fields;
  std::optional<std::string> authorization;
};

class ElasticsearchDBAuthTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(ElasticsearchDBAuthTest, BasicAuthOnlyWithUserAndPassword) {
  test_support::ElasticsearchServer server;
  // auto_create_index is left at its default here, because the requests sent during construction
  // are the ones whose headers are checked.
  Value::Map given{{"host", server.base_url()}, {"collection_name", "memories"}, {"embedding_model_dims", 2}};
  for (const auto& [key, value] : GetParam().fields) given.insert_or_assign(key, value);
  ElasticsearchDB store(given);
  const auto requests = server.requests();
  // Stops the test here on an empty log, since front() below needs at least one request.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().headers.get("Authorization"), GetParam().authorization);
  // Every row sets this header, so custom headers are shown to go out both with and without basic
  // auth.
  EXPECT_EQ(requests.front().headers.get("X-Tenant"), std::optional<std::string>("t1"));
}

// An empty password is treated like a missing one: no Authorization header is sent, even though a
// user is given.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticsearchDBAuthTest,
    ::testing::Values(AuthCase{"both", {{"user", "elastic"}, {"password", "pw"}, {"headers", Value::map({{"X-Tenant", "t1"}})}},
                               "Basic ZWxhc3RpYzpwdw=="},
                      AuthCase{"empty_password", {{"user", "elastic"}, {"password", ""}, {"headers", Value::map({{"X-Tenant", "t1"}})}},
                               std::nullopt},
                      AuthCase{"no_user", {{"password", "pw"}, {"headers", Value::map({{"X-Tenant", "t1"}})}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElasticsearchDBTest, AutoCreateIndexFalseSendsNothing) {
  make_store({{"auto_create_index", false}});
  EXPECT_TRUE(server.requests().empty());
}

// Created, then taken: the alias every read and write goes through is put on it (the index the
// name stands for, then where the alias stands already).
TEST_F(ElasticsearchDBTest, AutoCreateIndexSendsExactlyTheCreateIndexRequests) {
  make_store();
  EXPECT_EQ(apis(), (std::vector<std::string>{"indices.exists", "indices.create", "indices.get_alias",
                                              "indices.get_alias", "indices.update_aliases"}));
  // The body holds a single add action and no remove, as no other index held the alias before.
  EXPECT_EQ(server.requests("indices.update_aliases").at(0).body,
            (Json{{"actions", {{{"add", {{"index", "memories"}, {"alias", "memories-vesk-memory-taken"}}}}}}}));
}

// Objects merge recursively, and anything else is replaced whole: the array [1] becomes [2], not
// [1,2]. Comparing dumps also fixes the key order, with base keys keeping their place and the new
// y coming last. The base must come out unchanged. Where only one side is an object the override
// wins, and an override that is itself not an object throws.
TEST(ElasticsearchDBHelpers, DeepMergeDict) {
  const Json base = {{"a", {{"b", 1}, {"c", 2}}}, {"x", {1}}};
  const Json override = {{"a", {{"b", 3}}}, {"x", {2}}, {"y", 0}};
  const Json merged = _deep_merge_dict(base, override);
  EXPECT_EQ(merged.dump(), R"({"a":{"b":3,"c":2},"x":[2],"y":0})");
  EXPECT_EQ(base.dump(), R"({"a":{"b":1,"c":2},"x":[1]})");
  EXPECT_EQ(_deep_merge_dict({{"a", 1}}, {{"a", {{"b", 1}}}}), (Json{{"a", {{"b", 1}}}}));
  EXPECT_EQ(_deep_merge_dict({{"a", {{"b", 1}}}}, {{"a", 1}}), (Json{{"a", 1}}));
  EXPECT_THROW(_deep_merge_dict(Json::object(), Json::array()), host::TypeError);
}

// The helper edits the map it is given: extension keys move to the result and host stays behind. A
// key present with a null value is still moved, null included, while the absent
// vesk_knn_search_defaults is not invented in the result.
TEST(ElasticsearchDBHelpers, PopRemovesOnlyPresentExtensionKeys) {
  Value::Map kwargs{{"host", "h"}, {"vesk_list_sort", nullptr}, {"vesk_index_settings", Value::map({{"a", 1}})}};
  const Value::Map popped = _pop_vesk_elasticsearch_kwargs(kwargs);
  EXPECT_EQ(kwargs, (Value::Map{{"host", "h"}}));
  EXPECT_EQ(popped, (Value::Map{{"vesk_index_settings", Value::map({{"a", 1}})}, {"vesk_list_sort", nullptr}}));
}

}  // namespace
}  // namespace vesk_memory::clients::testing
