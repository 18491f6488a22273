// A stand-in Elasticsearch and an ElasticsearchDB over it, for the store's tests. A test that
// asks only what a cluster answers (no faults, holds or request counts of the stand-in) derives
// from ElasticsearchDBOnRoadTest and runs on both roads: the stand-in, and as its
// "LiveElasticsearch" variant the cluster VESK_TEST_ELASTICSEARCH_URL names, on an index of its
// own deleted afterwards (support/elasticsearch_target.hpp).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/elasticsearch_target.hpp"
#include "support/log_capture.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"

namespace vesk_memory::clients::testing {

using host::Json;
using host::Value;

inline const std::string ES_LOGGER = "vesk_memory.clients.mem0.sdk.mem0_sdk_elasticsearch";

class ElasticsearchDBTest : public ::testing::Test {
 protected:
  explicit ElasticsearchDBTest(test_support::ElasticsearchRoad road = test_support::ElasticsearchRoad::stand_in)
      : target(server, road) {}

  void SetUp() override {
    if (const auto why = target.unavailable()) GTEST_SKIP() << *why;
  }

  // Options of a store on the target: index "memories" (under the target's prefix live),
  // 2-dimensional vectors.
  Value::Map options(Value::Map extra = {}) const {
    Value::Map out = target.store_options("memories");
    out.insert_or_assign("embedding_model_dims", 2);
    for (auto& [key, value] : extra) out.insert_or_assign(key, value);
    return out;
  }

  std::unique_ptr<ElasticsearchDB> make_store(Value::Map extra = {}) const {
    return std::make_unique<ElasticsearchDB>(options(std::move(extra)));
  }

  // The body of the only search request so far.
  Json only_search_body() const {
    const auto requests = server.requests("search");
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? Json() : requests.front().body;
  }

  std::vector<std::string> apis() const {
    std::vector<std::string> out;
    for (const auto& request : server.requests()) out.push_back(request.api);
    return out;
  }

  test_support::ElasticsearchServer server;
  test_support::ElasticsearchTarget target;
  test_support::LogCapture logs{ES_LOGGER};
};

// Each file derives its own suite from this one and instantiates it over
// test_support::ELASTICSEARCH_ROADS.
class ElasticsearchDBOnRoadTest : public ElasticsearchDBTest,
                                  public ::testing::WithParamInterface<test_support::ElasticsearchRoad> {
 protected:
  ElasticsearchDBOnRoadTest() : ElasticsearchDBTest(GetParam()) {}
};

// The ids of `rows`, in no order.
inline std::set<std::string> id_set_of(const std::vector<mem0::OutputData>& rows) {
  std::set<std::string> ids;
  for (const auto& row : rows) ids.insert(row.id);
  return ids;
}

// The same rows in the store on the target and in the engine's own in-memory store, so a test
// can ask both one filter: SetUp() fills them after the base fixture's checks.
class ElasticsearchDBBothStoresTest : public ElasticsearchDBTest {
 protected:
  using Rows = std::vector<std::pair<std::string, Json>>;

  ElasticsearchDBBothStoresTest(Rows rows, test_support::ElasticsearchRoad road)
      : ElasticsearchDBTest(road), rows_(std::move(rows)) {}

  void SetUp() override {
    ElasticsearchDBTest::SetUp();
    if (IsSkipped()) return;
    store = make_store();
    engine = std::make_shared<mem0::MemoryVectorStore>(mem0::MemoryVectorStore::Options{.embedding_model_dims = 2});
    for (const auto& [id, payload] : rows_) {
      store->insert({{1.0f, 0.5f}}, {payload}, {id});
      engine->insert({{1.0f, 0.5f}}, {payload}, {id});
    }
  }

  // Both stores list with `filters`: the same rows, or the same refusal (the engine's refusals
  // are the store's too).
  void expect_same_selection(const Json& filters) {
    std::optional<std::set<std::string>> expected;
    std::string refusal;
    try {
      expected = id_set_of(engine->list({.filters = filters}));
    } catch (const host::ValueError& e) {
      refusal = e.message();
    }
    try {
      const auto selected = id_set_of(store->list({.filters = filters}));
      EXPECT_TRUE(expected.has_value()) << filters.dump() << " refused by the engine only: " << refusal;
      if (expected) EXPECT_EQ(selected, *expected) << filters.dump();
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), refusal) << filters.dump();
    }
  }

  std::unique_ptr<ElasticsearchDB> store;
  std::shared_ptr<mem0::MemoryVectorStore> engine;

 private:
  const Rows rows_;
};

inline std::string road_test_name(const ::testing::TestParamInfo<test_support::ElasticsearchRoad>& info) {
  return test_support::road_name(info.param);
}

}  // namespace vesk_memory::clients::testing
