// Mem0SDKClient's read path over the engine and the Elasticsearch stand-in: one engine search
// per scope, the count, threshold and important listing sent, inline and worker-thread parsing,
// and the retrieval-time write.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mem0/memory/main.hpp"
#include "mem0/surface.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/mem0_sdk_client_fixture.hpp"
#include "vesk_memory/mem0_sdk_recording_store.hpp"

namespace vesk_memory::clients::testing {
namespace {

using test_support::run_task;
using vesk_core::Chunk;

std::vector<std::string> sorted_ids(const std::vector<Chunk>& rows) {
  std::vector<std::string> ids;
  for (const Chunk& row : rows) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The kNN searches the stand-in received (the listings carry no "knn").
std::vector<Json> knn_bodies(const test_support::ElasticsearchServer& es) {
  std::vector<Json> bodies;
  for (const auto& request : es.requests("search")) {
    if (request.body.contains("knn")) bodies.push_back(request.body);
  }
  return bodies;
}

std::vector<Json> listing_bodies(const test_support::ElasticsearchServer& es) {
  std::vector<Json> bodies;
  for (const auto& request : es.requests("search")) {
    // A body of size 0 only counts (the store asks whether a filter can be answered exactly).
    if (!request.body.contains("knn") && request.body.value("size", -1) != 0) bodies.push_back(request.body);
  }
  return bodies;
}

class SdkSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    env.seed("m1", "likes green tea", SdkClientEnv::user_lane());
    env.seed("m2", "drinks tea every morning", SdkClientEnv::user_lane());
    env.seed("m3", "tea jokes land well", SdkClientEnv::assistant_lane());
    env.seed("imp", "allergic to peanuts",
             SdkClientEnv::user_lane({{"is_important", true}, {"mark_important_at", "2025-03-01T00:00:00+00:00"},
                                      {"topic", "health"}}));
    env.seed("other", "tea for someone else", SdkClientEnv::user_lane({{"user_id", "u2"}, {"source", "u2"}}));
  }

  std::vector<Chunk> search(SearchArgs args) { return run_task(client->search(std::move(args))); }

  SdkClientEnv env;
  std::unique_ptr<Mem0SDKClient> client = env.make_client();
};

TEST_F(SdkSearch, OneEngineSearchPerScopeWithTheScopesRows) {
  struct Case {
    const char* name;
    std::set<MemoryScope> scopes;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"user lane", {MemoryScope::USER}, {"imp", "m1", "m2"}},
      {"assistant lane", {MemoryScope::ASSISTANT}, {"m3"}},
      {"both lanes", {MemoryScope::USER, MemoryScope::ASSISTANT}, {"imp", "m1", "m2", "m3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.es.clear_requests();
    const std::vector<Chunk> rows =
        search({.query = "tea", .user_id = "u1", .agent_id = "a1", .scopes = c.scopes, .threshold = -1.0});
    EXPECT_EQ(sorted_ids(rows), c.ids);
    EXPECT_EQ(knn_bodies(env.es).size(), c.scopes.size());
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_GE(rows[i - 1].score, rows[i].score);
  }
}

TEST_F(SdkSearch, CountAndThresholdReachTheEngine) {
  env.es.clear_requests();
  (void)search({.query = "tea", .user_id = "u1", .agent_id = "a1", .threshold = -1.0, .top_k = 2});
  ASSERT_EQ(knn_bodies(env.es).size(), 1u);
  EXPECT_EQ(knn_bodies(env.es)[0]["knn"]["k"], 2);

  // A threshold above every similarity leaves nothing.
  EXPECT_TRUE(search({.query = "tea", .user_id = "u1", .agent_id = "a1", .threshold = 1.01}).empty());
}

TEST_F(SdkSearch, ImportantListingAsksOnePageOfOneHundredFlaggedRowsPerScope) {
  env.es.clear_requests();
  const Json caller_metadata = {{"is_important", false}, {"topic", "health"}};
  const std::vector<Chunk> rows = search({.query = "unrelated words",
                                          .user_id = "u1",
                                          .agent_id = "a1",
                                          .metadata = caller_metadata,
                                          .threshold = 1.01,
                                          .top_k = 3,
                                          .include_important = true});
  EXPECT_EQ(sorted_ids(rows), std::vector<std::string>{"imp"});
  const std::vector<Json> listings = listing_bodies(env.es);
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0]["size"], 100);
  EXPECT_FALSE(listings[0].contains("from"));
  const std::string query = listings[0]["query"].dump();
  EXPECT_NE(query.find(R"({"metadata.is_important":true})"), std::string::npos) << query;
  EXPECT_EQ(query.find(R"({"metadata.is_important":false})"), std::string::npos) << query;
  EXPECT_NE(query.find("health"), std::string::npos) << query;
}

TEST_F(SdkSearch, InlineAndWorkerThreadParsingGiveTheSameRows) {
  const SearchArgs args{.query = "tea", .user_id = "u1", .agent_id = "a1",
                        .scopes = std::set{MemoryScope::USER, MemoryScope::ASSISTANT}, .threshold = -1.0};
  const std::vector<Chunk> inline_rows = run_task(env.make_client(100)->search(args));
  const std::vector<Chunk> threaded_rows = run_task(env.make_client(1)->search(args));
  EXPECT_EQ(inline_rows.size(), 4u);
  EXPECT_EQ(inline_rows, threaded_rows);
}

// The client's payload parsing on its own, with the parallel-parse threshold given.
class PayloadParsingSdkClient : public Mem0SDKClient {
 public:
  PayloadParsingSdkClient(const Value& config, int min_payloads)
      : Mem0SDKClient({.config = config, .min_payloads_for_parallel_parse = min_payloads}) {}
  std::vector<Chunk> parse(Json items) { return run_task(_chunks_from_retrieve_payloads_parallel(std::move(items))); }
};

// Payloads of every kind an answer may hold, `copies` times over with distinct ids, so a long
// list spans several worker jobs; the memory "dup" comes back in every copy, best in the last.
Json mixed_retrieve_payloads(int copies) {
  Json items = Json::array();
  for (int i = 0; i < copies; ++i) {
    const std::string n = std::to_string(i);
    items.push_back({{"id", "row" + n}, {"memory", "tea " + n}, {"score", 0.5}, {"user_id", "u1"},
                     {"metadata", {{"topic", "drinks"}, {"user_id", "nested"}}}});
    items.push_back({{"results", Json::array({Json{{"id", "listed" + n}, {"memory", "jazz"}, {"score", 0.9}},
                                              Json{{"id", "bare" + n}, {"memory", "no score"}}})}});
    items.push_back("service unavailable");  // a message, not a row: this payload gives none
    items.push_back(nullptr);
    items.push_back(Json::object());
    items.push_back({{"unexpected", 1}});
    items.push_back(Json::array({Json{{"id", "inlist" + n}, {"memory", "chess"}, {"score", 0.2}}, 5}));
    items.push_back({{"id", "dup"}, {"memory", "copy " + n}, {"score", 0.1 + 0.001 * i}, {"event", nullptr}});
  }
  return items;
}

TEST_F(SdkSearch, EveryPayloadKindParsesAlikeOnTheLoopAndInWorkerJobs) {
  const Value config = env.config();
  for (int copies : {1, 40}) {  // 8 payloads; 320, more than one worker job takes
    SCOPED_TRACE(copies);
    const std::vector<Chunk> inline_rows =
        PayloadParsingSdkClient(config, std::numeric_limits<int>::max()).parse(mixed_retrieve_payloads(copies));
    ASSERT_EQ(inline_rows.size(), static_cast<std::size_t>(4 * copies + 1));
    EXPECT_EQ(inline_rows.front().id, "listed0");  // best score first, first seen first on a tie
    const auto row_named = [&inline_rows](const std::string& id) {
      return std::find_if(inline_rows.begin(), inline_rows.end(), [&id](const Chunk& row) { return row.id == id; });
    };
    const auto dup = row_named("dup");
    ASSERT_NE(dup, inline_rows.end());
    EXPECT_EQ(dup->content, "copy " + std::to_string(copies - 1));
    const auto row0 = row_named("row0");
    ASSERT_NE(row0, inline_rows.end());
    EXPECT_EQ(row0->metadata, (Json{{"user_id", "nested"}, {"topic", "drinks"}, {"event", "RETRIEVE"}}));
    for (int min_payloads : {1, 4, 8 * copies}) {
      SCOPED_TRACE(min_payloads);
      EXPECT_EQ(PayloadParsingSdkClient(config, min_payloads).parse(mixed_retrieve_payloads(copies)), inline_rows);
    }
  }
}

// One client serving many owner shapes in turn, more than it keeps arguments for, answers
// each search as a client that never searched before.
TEST_F(SdkSearch, ManyOwnersInTurnEachGetWhatAFreshClientGets) {
  struct Ask {
    std::string user_id;
    std::string agent_id;
    std::optional<std::set<MemoryScope>> scopes;
  };
  std::vector<Ask> asks;
  for (int round = 0; round < 2; ++round) {
    asks.push_back({"u1", "a1", std::nullopt});
    asks.push_back({"u2", "a1", std::set{MemoryScope::USER}});
    asks.push_back({"u1", "a1", std::set{MemoryScope::ASSISTANT}});
    asks.push_back({"u1", "a1", std::set{MemoryScope::USER, MemoryScope::ASSISTANT}});
    for (int i = 0; i < 6; ++i) asks.push_back({"u1", "agent-" + std::to_string(i), std::nullopt});
    asks.push_back({"a1", "u1", std::set{MemoryScope::USER}});
  }
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const Ask& ask = asks[i];
    SCOPED_TRACE(std::to_string(i) + ": " + ask.user_id + "/" + ask.agent_id);
    const SearchArgs args{
        .query = "tea", .user_id = ask.user_id, .agent_id = ask.agent_id, .scopes = ask.scopes, .threshold = -1.0};
    EXPECT_EQ(sorted_ids(search(args)), sorted_ids(run_task(env.make_client()->search(args))));
  }
}

// A client whose application a test sets, as a provider lookup would.
class SdkClientWithApp : public Mem0SDKClient {
 public:
  using Mem0SDKClient::Mem0SDKClient;
  using Mem0SDKClient::app_id;
};

// The client's application is part of every search's filter, also after it changes.
TEST_F(SdkSearch, AChangedApplicationReachesTheNextSearch) {
  SdkClientWithApp app_client(Mem0SDKClient::Options{.config = env.config()});
  const SearchArgs args{.query = "tea", .user_id = "u1", .agent_id = "a1", .threshold = -1.0};
  const std::vector<std::string> own_rows{"imp", "m1", "m2"};
  EXPECT_EQ(sorted_ids(run_task(app_client.search(args))), own_rows);
  // No stored row names that application.
  app_client.app_id = "app-elsewhere";
  EXPECT_TRUE(run_task(app_client.search(args)).empty());
  app_client.app_id = std::nullopt;
  EXPECT_EQ(sorted_ids(run_task(app_client.search(args))), own_rows);
}

TEST_F(SdkSearch, TouchWritesRetrievedAtThroughTheStore) {
  run_task(client->touch_retrieved_at({"m1", "m3"}, "2025-06-01T10:00:00.000Z"));
  EXPECT_EQ(env.es.stored(SDK_INDEX, "m1")->source["metadata"]["retrieved_at"], "2025-06-01T10:00:00.000Z");
  EXPECT_EQ(env.es.stored(SDK_INDEX, "m3")->source["metadata"]["retrieved_at"], "2025-06-01T10:00:00.000Z");
  EXPECT_FALSE(env.es.stored(SDK_INDEX, "m2")->source["metadata"].contains("retrieved_at"));
}

TEST(SdkSearchProfiles, BothReadContractsGetTheirCountNames) {
  for (const mem0::EngineSurface* surface : {&mem0::engine_surface_2x(), &mem0::engine_surface_1x()}) {
    SCOPED_TRACE(surface->profile);
    mem0::ScopedInstalledEngine installed(surface);
    SdkClientEnv env;
    env.seed("m1", "likes green tea", SdkClientEnv::user_lane());
    env.seed("m3", "tea jokes land well", SdkClientEnv::assistant_lane());
    env.seed("other", "tea for someone else", SdkClientEnv::user_lane({{"user_id", "u2"}, {"source", "u2"}}));
    // The older engine reads nested filter trees only through the compatibility switch.
    Value config = env.config();
    config["vesk_memory_sdk"] = Value::map({{"enable_nested_metadata_filters", true}});
    auto client = std::make_unique<Mem0SDKClient>(Mem0SDKClient::Options{.config = config});
    const std::vector<Chunk> rows = run_task(client->search({.query = "tea",
                                                             .user_id = "u1",
                                                             .agent_id = "a1",
                                                             .scopes = std::set{MemoryScope::USER, MemoryScope::ASSISTANT},
                                                             .threshold = -1.0,
                                                             .top_k = 2,
                                                             .include_important = true}));
    // An argument the engine does not declare would fail the search and leave it empty.
    EXPECT_EQ(sorted_ids(rows), (std::vector<std::string>{"m1", "m3"}));
    const std::vector<Json> searches = knn_bodies(env.es);
    ASSERT_EQ(searches.size(), 2u);
    for (const Json& body : searches) EXPECT_EQ(body["knn"]["k"], 2);
    const std::vector<Json> listings = listing_bodies(env.es);
    ASSERT_EQ(listings.size(), 2u);
    for (const Json& body : listings) EXPECT_EQ(body["size"], 100);
  }
}

// Clients on the older engine with different compatibility switches: the process-wide patches
// serve each engine only as its own client asked, whichever client installed them first.
TEST(SdkSearchProfiles, EachClientKeepsItsOwnCompatibilitySwitches) {
  mem0::ScopedInstalledEngine installed(&mem0::engine_surface_1x());
  SdkClientEnv env;
  env.seed("m1", "likes green tea", SdkClientEnv::user_lane());
  const auto client_with = [&](bool prompt, bool filters) {
    Value config = env.config();
    config["vesk_memory_sdk"] = Value::map(
        {{"enable_custom_fact_extraction_prompt", prompt}, {"enable_nested_metadata_filters", filters}});
    return std::make_unique<Mem0SDKClient>(Mem0SDKClient::Options{.config = config, .instruction = "Keep drinks"});
  };
  struct Case {
    const char* name;
    bool prompt;
    bool filters;
  };
  // The first client installs the main-module layer with its add patch only.
  const Case cases[] = {{"prompt only, installed first", true, false}, {"filters only", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = client_with(c.prompt, c.filters);
    test_support::LogCapture logs(SDK_CLIENT_LOGGER);
    // One loop for both calls: the engine is released when its loop closes.
    run_task([&]() -> host::Task<void> {
      const std::vector<Chunk> found =
          co_await client->search({.query = "tea", .user_id = "u1", .agent_id = "a1", .threshold = -1.0});
      // Without the filter switch the older engine refuses the client's nested filters.
      EXPECT_EQ(sorted_ids(found), c.filters ? std::vector<std::string>{"m1"} : std::vector<std::string>{});
      const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
      if (c.filters) {
        EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
      } else {
        // The failure line, then its cause: the engine's refusal, in its own words.
        EXPECT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
        EXPECT_EQ(warnings.at(0), "[search] Failed with error_type=ValueError");
        EXPECT_TRUE(warnings.at(1).starts_with("memory_operation_failure_cause operation=memory.search "
                                               "error_type=ValueError"))
            << warnings.at(1);
        EXPECT_NE(warnings.at(1).find("cause=Logical filter 'AND' is not supported"), std::string::npos)
            << warnings.at(1);
      }

      // Another owner, so the next case's search still finds m1 alone.
      co_await client->add({.user_id = "u9",
                            .agent_id = "a1",
                            .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("I like tea")},
                            .infer = false});
      // The add patch sets the instruction as the engine's extraction prompt only where asked.
      EXPECT_EQ(client->engine()->custom_fact_extraction_prompt().has_value(), c.prompt);
    }());
  }
}

TEST(SdkTouch, EmptyIdsBuildNothingAndStoresWithoutTheBulkWriteAreLeftAlone) {
  SdkClientEnv env;
  env.es.clear_requests();
  auto client = env.make_client();
  run_task(client->touch_retrieved_at({}, "2025-06-01T10:00:00.000Z"));
  EXPECT_TRUE(env.es.requests().empty());  // no engine was built, so no index check either

  auto recorder = std::make_shared<StoreRecorder>();
  RecordingStoreProvider provider{recorder, SDK_DIMS};
  auto memory_client = env.make_client(4, RecordingStoreProvider::section());
  EXPECT_NO_THROW(run_task(memory_client->touch_retrieved_at({"m1"}, "2025-06-01T10:00:00.000Z")));
  EXPECT_TRUE(recorder->built);  // the engine was built for it
}

}  // namespace
}  // namespace vesk_memory::clients::testing
