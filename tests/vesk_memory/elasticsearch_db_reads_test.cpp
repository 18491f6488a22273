/*
 * Checks the read side of ElasticsearchDB: the request bodies that search and list send, and how
 * search, list and get turn answers into rows, warnings or errors. Most tests take one path:
 * make_store builds a store on the fixture's server, its recorded requests are cleared or a canned
 * reply is injected, a read runs, then the body sent, the rows or the captured logs are compared.
 * The order matters: clearing comes after construction and inserts, an injection before the read
 * it answers. The tests run per road compare results and warnings, not request bodies.
 */
#include <gtest/gtest.h>

#include "elasticsearch/elasticsearch.hpp"
#include "vesk_memory/elasticsearch_db_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace {

using vesk_core::LogLevel;

struct SearchCase {
  // Becomes the suffix of the generated test's name, so GoogleTest needs it unique within the
  // table and made of letters, digits and underscores.
  const char* name;
  // Store options handed to make_store, for the cases where a setting rather than the call's
  // arguments shapes the body.
  Value::Map extra;
  mem0::VectorSearchArgs args;
  Json expected_knn_head;  // field, k, num_candidates
  Json sort;               // null: the default sort
  bool track_scores;
};

// WithParamInterface adds the parameter to the existing fixture, so the plain TEST_F tests and the
// tables share ElasticsearchDBTest.
class ElasticsearchDBSearchTest : public ElasticsearchDBTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(ElasticsearchDBSearchTest, Body) {
  auto store = make_store(GetParam().extra);
  // Drops what construction sent, so the body read below comes from this search.
  server.clear_requests();
  store->search(GetParam().args);
  const Json body = only_search_body();
  const Json& knn = body["knn"];
  EXPECT_EQ(knn["k"], GetParam().expected_knn_head["k"]);
  // By default num_candidates is twice k: top_k 3 gives 6. A num_candidates_multiplier of 4 with
  // top_k 2 gives 8, and the text "3" counts as the number, giving 6.
  EXPECT_EQ(knn["num_candidates"], GetParam().expected_knn_head["num_candidates"]);
  // The page size has to follow k: left out, Elasticsearch returns 10 hits at most, however many
  // neighbours the knn part finds.
  EXPECT_EQ(body["size"], knn["k"]);
  // A null in the table stands for the store's own memories_sort(). An empty array is a different
  // expectation: the sort is sent, and sent empty.
  EXPECT_EQ(body["sort"], GetParam().sort.is_null() ? store->memories_sort() : GetParam().sort);
  EXPECT_EQ(body["track_scores"], GetParam().track_scores);
  // Holds for the whole table, including the case that passes an empty filter object: that is
  // treated as no filter, not sent as an empty clause.
  EXPECT_FALSE(knn.contains("filter"));
  EXPECT_FALSE(body.contains("query"));
}

// The cases fix the precedence of settings. For k, top_k beats limit (3 over 20), limit serves
// when top_k is not given, and 5 when neither is. For the sort, one given in
// vesk_knn_search_defaults replaces the default even when empty, and vesk_list_sort reaches
// searches too when no knn sort is set.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticsearchDBSearchTest,
    ::testing::Values(
        SearchCase{"top_k_wins", {}, {.vectors = {1, 0}, .limit = 20, .top_k = 3}, {{"k", 3}, {"num_candidates", 6}}, nullptr, true},
        SearchCase{"default_five", {}, {.vectors = {1, 0}}, {{"k", 5}, {"num_candidates", 10}}, nullptr, true},
        SearchCase{"limit", {}, {.vectors = {1, 0}, .limit = 4}, {{"k", 4}, {"num_candidates", 8}}, nullptr, true},
        SearchCase{"knn_settings",
                   {{"vesk_knn_search_defaults", Value::map({{"num_candidates_multiplier", 4}, {"track_scores", false}})}},
                   {.vectors = {1, 0}, .top_k = 2},
                   {{"k", 2}, {"num_candidates", 8}},
                   nullptr,
                   false},
        SearchCase{"multiplier_text", {{"vesk_knn_search_defaults", Value::map({{"num_candidates_multiplier", "3"}})}},
                   {.vectors = {1, 0}, .top_k = 2}, {{"k", 2}, {"num_candidates", 6}}, nullptr, true},
        SearchCase{"knn_sort_override", {{"vesk_knn_search_defaults", Value::map({{"sort", Value::List{}}})}},
                   {.vectors = {1, 0}, .top_k = 2}, {{"k", 2}, {"num_candidates", 4}}, Json::array(), true},
        SearchCase{"list_sort_applies", {{"vesk_list_sort", Value::List{Value::map({{"metadata.created_at", "asc"}})}}},
                   {.vectors = {1, 0}, .top_k = 2}, {{"k", 2}, {"num_candidates", 4}},
                   Json::array({{{"metadata.created_at", "asc"}}}), true},
        SearchCase{"empty_filter_sends_none", {}, {.vectors = {1, 0}, .filters = Json::object(), .top_k = 1},
                   {{"k", 1}, {"num_candidates", 2}}, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElasticsearchDBTest, SearchFilterIsAKnnPreFilterAndLogged) {
  auto store = make_store();
  server.clear_requests();
  store->search({.vectors = {1, 0}, .filters = {{"user_id", "ü"}}, .top_k = 2});
  const Json body = only_search_body();
  // The filter belongs inside knn, where it narrows the candidates before the k nearest are
  // picked. Applied after the search, it could leave fewer than k rows though more memories match.
  EXPECT_EQ(body["knn"]["filter"], store->_build_es_filter({{"user_id", "ü"}}));
  const auto debug = logs.texts(LogLevel::debug);
  // Asserted, not expected, because debug[0] is read next. It also fixes that a filtered search
  // logs a single debug line.
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0].find("Elasticsearch KNN filter: {\"term\": {\"metadata.user_id\": "), std::string::npos);
  EXPECT_NE(debug[0].find("\"ü\""), std::string::npos);
}

// What a cluster answers alike: on the stand-in and on a live cluster.
class ElasticsearchDBReadsOnRoadTest : public ElasticsearchDBOnRoadTest {};

// GoogleTest gathers a suite's TEST_P bodies wherever they stand, so this covers the road tests
// further down as well. Each of them runs once per road.
INSTANTIATE_TEST_SUITE_P(Roads, ElasticsearchDBReadsOnRoadTest, ::testing::ValuesIn(test_support::ELASTICSEARCH_ROADS),
                         road_test_name);

// More neighbours than the service's default page of 10: the k most similar come back, not
// the 10 newest.
TEST_P(ElasticsearchDBReadsOnRoadTest, SearchReturnsKNearestUnderTheSort) {
  auto store = make_store();
  std::vector<std::vector<float>> vectors;
  std::vector<Json> payloads;
  std::vector<std::string> ids;
  for (int i = 0; i < 15; ++i) {
    vectors.push_back({1.0f, static_cast<float>(i)});  // similarity to (1, 0) falls with i
    // Dates rise with i while similarity falls, so the two orders are opposed and a mix-up shows.
    // The padding keeps the day at two digits: i = 8 gives 09, i = 9 gives 10.
    payloads.push_back({{"updated_at", "2024-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "T00:00:00Z"}});
    ids.push_back("m" + std::to_string(i));
  }
  store->insert(vectors, payloads, ids);
  // With 12 asked of 15, the nearest are m0 to m11. Picking by date would bring in m14, m13 and
  // m12, and a page left at 10 would return too few rows.
  const auto rows = store->search({.vectors = {1, 0}, .top_k = 12});
  std::vector<std::string> got;
  for (const auto& row : rows) got.push_back(row.id);
  // Newest first among the 12 nearest (m0..m11).
  EXPECT_EQ(got, (std::vector<std::string>{"m11", "m10", "m9", "m8", "m7", "m6", "m5", "m4", "m3", "m2", "m1", "m0"}));
  for (const auto& row : rows) EXPECT_GT(*row.score, 0.0);
}

TEST_F(ElasticsearchDBTest, CustomSearchQueryBodyIsSentAsIs) {
  // The body echoes its inputs so that the comparison proves what reached build: size is k, and
  // _source is true only if the filters arrived with user_id.
  struct Builder : CustomSearchQuery {
    std::string type_name() const override { return "Builder"; }
    Json build(const std::vector<float>& vectors, std::int64_t k, const Json& filters) const override {
      return {{"query", {{"match_all", Json::object()}}}, {"size", k}, {"_source", filters.contains("user_id")}};
    }
  };
  auto store = make_store({{"custom_search_query", std::make_shared<Builder>()}});
  server.clear_requests();
  store->search({.vectors = {1, 0}, .filters = {{"user_id", "u"}}, .top_k = 3});
  // Compared as text, so the order of the keys counts too: the body must go out just as build made
  // it, with no sort, knn or track_scores added.
  EXPECT_EQ(only_search_body().dump(), R"({"query":{"match_all":{}},"size":3,"_source":true})");
  // The KNN filter line is not logged here, although a filter was given, since the custom body
  // takes the place of the knn part.
  EXPECT_TRUE(logs.texts(LogLevel::debug).empty());
}

struct ListCase {
  const char* name;
  mem0::VectorListArgs args;
  Json size;  // null: absent
  Json from;  // null: absent
};

class ElasticsearchDBListTest : public ElasticsearchDBTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ElasticsearchDBListTest, Paging) {
  auto store = make_store();
  server.clear_requests();
  store->list(GetParam().args);
  const Json body = only_search_body();
  // An absent key and a null expectation both become Json(), so null in the table means the key
  // was not sent. contains is asked first because indexing a const nlohmann object by a missing
  // key is undefined.
  EXPECT_EQ(body.contains("size") ? body["size"] : Json(), GetParam().size);
  EXPECT_EQ(body.contains("from") ? body["from"] : Json(), GetParam().from);
  EXPECT_EQ(body["sort"], store->memories_sort());
  // Lists have no similarity to report, so unlike a search they do not ask for scores beside the
  // sort.
  EXPECT_FALSE(body.contains("track_scores"));
}

// The zero case tells the two keys apart: a limit of 0 is sent as size 0, while an offset of 0 is
// left out. With neither limit nor top_k given, no size is sent.
INSTANTIATE_TEST_SUITE_P(Cases, ElasticsearchDBListTest,
                         ::testing::Values(ListCase{"none", {}, nullptr, nullptr},
                                           ListCase{"limit_offset", {.limit = 10, .offset = 20}, 10, 20},
                                           ListCase{"top_k_wins", {.limit = 10, .top_k = 3}, 3, nullptr},
                                           ListCase{"zero", {.limit = 0, .offset = 0}, 0, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElasticsearchDBTest, ListQueryAndPages) {
  auto store = make_store();
  // Inserted out of date order, so newest first gives b, c, a, which matches neither the order of
  // insertion nor its reverse.
  store->insert({{1, 0}, {0, 1}, {1, 1}},
                {{{"user_id", "u"}, {"updated_at", "2024-01-01T00:00:00Z"}},
                 {{"user_id", "u"}, {"updated_at", "2024-01-03T00:00:00Z"}},
                 {{"user_id", "v"}, {"updated_at", "2024-01-02T00:00:00Z"}}},
                {"a", "b", "c"});
  server.clear_requests();
  const auto all = store->list({});
  EXPECT_EQ(only_search_body()["query"], (Json{{"match_all", Json::object()}}));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "b");
  EXPECT_EQ(all[0].score, 1.0);
  // The filter leaves b and a, newest first, and an offset of 1 skips b. Were the offset applied
  // before the filter, the page would not be the second match.
  const auto page = store->list({.filters = {{"user_id", "u"}}, .limit = 1, .offset = 1});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].id, "a");
  EXPECT_EQ(*page[0].payload, (Json{{"user_id", "u"}, {"updated_at", "2024-01-01T00:00:00Z"}}));
  // A limit of 0 means no rows; it must not be taken for a limit not given, which would return all
  // three.
  EXPECT_TRUE(store->list({.limit = 0}).empty());
}

TEST_P(ElasticsearchDBReadsOnRoadTest, ListOfMissingIndexRaises) {
  // With auto_create_index off, construction leaves the index unmade, so the list meets a missing
  // index. The error must reach the caller instead of passing for an empty store.
  auto store = make_store({{"auto_create_index", false}});
  EXPECT_THROW(store->list({}), elasticsearch::NotFoundError);
}

struct ScoreCase {
  const char* name;
  // Given without _id, which the test fills in, so that each case shows only the parts of a hit
  // that vary.
  Json hit;
  double score;
  Json payload;
};

class ElasticsearchDBScoreTest : public ElasticsearchDBTest, public ::testing::WithParamInterface<ScoreCase> {};

TEST_P(ElasticsearchDBScoreTest, RowMapping) {
  auto store = make_store({{"auto_create_index", false}});
  Json hit = GetParam().hit;
  hit["_id"] = "m1";
  // The canned reply stands in for the search answer, so the store needs no index and the hit can
  // take shapes a real search would seldom give.
  server.inject_fault({.api = "search", .reply = test_support::HttpReply::json({{"hits", {{"hits", {hit}}}}})});
  const auto rows = store->list({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "m1");
  EXPECT_EQ(rows[0].score, GetParam().score);
  EXPECT_EQ(*rows[0].payload, GetParam().payload);
}

// A score that is null, zero or absent is read as 1.0; 0.75 is kept. The payload comes from
// _source.metadata alone: a _source holding only a vector, or no _source at all, gives an empty
// object, not a missing payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticsearchDBScoreTest,
    ::testing::Values(ScoreCase{"score_kept", {{"_score", 0.75}, {"_source", {{"metadata", {{"a", 1}}}}}}, 0.75, {{"a", 1}}},
                      ScoreCase{"null_score", {{"_score", nullptr}, {"_source", {{"metadata", {{"a", 1}}}}}}, 1.0, {{"a", 1}}},
                      ScoreCase{"zero_score", Json{{"_score", 0}, {"_source", {{"vector", {1, 0}}}}}, 1.0, Json::object()},
                      ScoreCase{"no_score_no_source", Json::object(), 1.0, Json::object()}),
    [](const auto& info) { return std::string(info.param.name); });

// Every read of the store, given an answer without the documented shape, raises the
// library's error naming what it found: never an nlohmann error, never an abort.
// A hit that is no row is dropped with a warning naming why; the other hits of the page are
// still rows.
TEST_F(ElasticsearchDBTest, HitsThatAreNoRowsAreDroppedAndTheOthersKept) {
  using test_support::HttpReply;
  struct Case {
    const char* name;
    Json stray;
    // The tail of the warning, after "cause=". Types are named in Python's terms, such as int and
    // str.
    const char* cause;
  };
  const Case cases[] = {
      {"id a number", {{"_id", 5}}, "'_id' is int"},
      {"id null", {{"_id", nullptr}}, "no '_id'"},
      {"no id", {{"_source", {{"metadata", {{"data", "x"}}}}}}, "no '_id'"},
      {"hit a text", "m1", "str, not a mapping"},
      {"metadata a number", {{"_id", "m9"}, {"_source", {{"metadata", 5}}}}, "metadata is int, not a mapping"},
  };
  const Json kept = {{"_id", "m1"}, {"_score", 0.5}, {"_source", {{"metadata", {{"data", "likes tea"}}}}}};
  auto store = make_store({{"auto_create_index", false}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* read : {"search", "list"}) {
      SCOPED_TRACE(read);
      // Each read must log exactly one warning, so those of the read before are cleared.
      logs.clear();
      // The stray comes first, so the kept row proves that reading goes on past it, and position=0
      // in the warning is the stray's place in the page.
      server.inject_fault({.api = "search", .reply = HttpReply::json({{"hits", {{"hits", {c.stray, kept}}}}})});
      // Both reads ask for 3 and are given 2 hits, so no warning about a cut answer joins the one
      // expected.
      const std::vector<mem0::OutputData> rows = std::string(read) == "search"
                                                     ? store->search({.vectors = {1, 0}, .top_k = 3})
                                                     : store->list({.limit = 3});
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].id, "m1");
      EXPECT_EQ((*rows[0].payload)["data"], "likes tea");
      const std::string dropped = "memory_row_dropped source=Elasticsearch search hit position=0 cause=";
      EXPECT_EQ(logs.texts(LogLevel::warning), std::vector<std::string>{dropped + c.cause});
    }
  }
}

TEST_F(ElasticsearchDBTest, MalformedAnswersRaiseTheLibrarysErrors) {
  using test_support::HttpReply;
  struct Case {
    const char* name;
    HttpReply reply;
    const char* class_name;
    const char* message;  // null: not compared
  };
  // Sends the body as raw text under a JSON content type, which lets a case carry an empty or
  // broken body that HttpReply::json could not build.
  const auto json_text = [](std::string body) { return HttpReply::text(std::move(body), 200, "application/json"); };
  // Each message names the path to the part at fault, so a change in how answers are walked shows
  // up here. An empty body is read as null, hence NoneType. The two unparsable bodies are checked
  // by class alone.
  const Case cases[] = {
      {"hits without hits", HttpReply::json({{"hits", {{"total", 3}}}}), "KeyError",
       "Elasticsearch search answer['hits'] has no 'hits'"},
      {"no hits at all", HttpReply::json({{"took", 1}}), "KeyError", "Elasticsearch search answer has no 'hits'"},
      {"hits null", HttpReply::json({{"hits", nullptr}}), "TypeError",
       "Elasticsearch search answer['hits'] must be a mapping, not NoneType"},
      {"hits a list", HttpReply::json({{"hits", Json::array()}}), "TypeError",
       "Elasticsearch search answer['hits'] must be a mapping, not list"},
      {"inner hits null", HttpReply::json({{"hits", {{"hits", nullptr}}}}), "TypeError",
       "Elasticsearch search answer['hits']['hits'] must be a list, not NoneType"},
      {"answer a list", HttpReply::json(Json::array({1, 2})), "TypeError",
       "Elasticsearch search answer must be a mapping, not list"},
      {"empty body", json_text(""), "TypeError", "Elasticsearch search answer must be a mapping, not NoneType"},
      {"truncated body", json_text(R"({"hits": {"hits": [{"_id": "m)"), "SerializationError", nullptr},
      {"nested past the reader", json_text(std::string(5000, '[')), "SerializationError", nullptr},
  };
  auto store = make_store({{"auto_create_index", false}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* read : {"search", "list"}) {
      SCOPED_TRACE(read);
      // Injected anew for each read, as the search and the list must each meet the malformed
      // answer.
      server.inject_fault({.api = "search", .reply = c.reply});
      try {
        if (std::string(read) == "search") {
          store->search({.vectors = {1, 0}, .top_k = 3});
        } else {
          store->list({.limit = 3});
        }
        // Reached only if the read returned. ADD_FAILURE does not throw, so the remaining reads
        // and cases still run; an exception of another family escapes the catch below and fails
        // the test.
        ADD_FAILURE() << "no error raised";
      } catch (const host::Exception& e) {
        EXPECT_EQ(e.class_name(), c.class_name);
        if (c.message != nullptr) EXPECT_EQ(e.message(), c.message);
      }
    }
  }
}

TEST_F(ElasticsearchDBTest, AnAnswerLongerThanAskedIsCutToWhatWasAsked) {
  Json hits = Json::array();
  // Hits with an _id alone still count as rows, so the length of the answer is the only thing
  // unusual about it.
  for (int i = 0; i < 20'000; ++i) hits.push_back({{"_id", "m" + std::to_string(i)}});
  auto store = make_store({{"auto_create_index", false}});
  // One injection serves both reads below, hence times = 2.
  server.inject_fault({.api = "search", .reply = test_support::HttpReply::json({{"hits", {{"hits", hits}}}}), .times = 2});
  const auto found = store->search({.vectors = {1, 0}, .top_k = 100});
  ASSERT_EQ(found.size(), 100u);
  // The cut keeps the front of the answer: 100 rows run from m0 to m99.
  EXPECT_EQ(found.back().id, "m99");
  EXPECT_EQ(store->list({.limit = 7}).size(), 7u);
  EXPECT_EQ(logs.texts(LogLevel::warning),
            (std::vector<std::string>{"mem0_sdk_elasticsearch_answer_cut asked=100 answered=20000",
                                      "mem0_sdk_elasticsearch_answer_cut asked=7 answered=20000"}));
}

TEST_F(ElasticsearchDBTest, AGetAnswerWithoutItsShapeRaises) {
  using test_support::HttpReply;
  // A get is stricter than a search hit: there a missing _source gives an empty payload and a bad
  // _id drops the row, here either raises. The answer holding only "found" lacks both keys, and
  // the error names _id, the first one checked.
  const std::pair<Json, const char*> cases[] = {
      {Json{{"_id", 5}, {"_source", Json::object()}}, "Elasticsearch get answer['_id'] must be text, not int"},
      {Json{{"_id", nullptr}, {"_source", Json::object()}}, "Elasticsearch get answer['_id'] must be text, not NoneType"},
      {Json{{"found", true}}, "Elasticsearch get answer has no '_id'"},
      {Json{{"_id", "m1"}}, "Elasticsearch get answer has no '_source'"},
      {Json::array({1}), "Elasticsearch get answer must be a mapping, not list"},
  };
  auto store = make_store({{"auto_create_index", false}});
  for (const auto& [answer, message] : cases) {
    SCOPED_TRACE(answer.dump());
    server.inject_fault({.api = "get", .reply = HttpReply::json(answer)});
    try {
      store->get("m1");
      ADD_FAILURE() << "no error raised";
    } catch (const host::Exception& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST_P(ElasticsearchDBReadsOnRoadTest, GetReadsMetadataOrLogsAndReturnsNothing) {
  auto store = make_store();
  store->insert({{1, 0}}, {{{"data", "x"}}}, {"m1"});
  const auto row = store->get("m1");
  ASSERT_TRUE(row);
  // A get has no similarity, so its score is 1.0, and the payload is the metadata alone, without
  // the vector.
  EXPECT_EQ(*row, (mem0::OutputData{.id = "m1", .score = 1.0, .payload = {{"data", "x"}}}));
  EXPECT_FALSE(store->get("missing"));
  // A missing document gives an empty result and one warning, not an exception. The exact list
  // also shows that the successful get before it logged no warning.
  EXPECT_EQ(logs.texts(LogLevel::warning),
            (std::vector<std::string>{"mem0_sdk_elasticsearch_document_read_failed document_id=missing error_type=NotFoundError"}));
}

}  // namespace
}  // namespace vesk_memory::clients::testing
