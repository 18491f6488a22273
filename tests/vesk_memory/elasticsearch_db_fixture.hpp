// A stand-in Elasticsearch and an ElasticsearchDB over it, for the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/log_capture.hpp"
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_elasticsearch.hpp"

namespace vesk_memory::clients::testing {

using host::Json;
using host::Value;

inline const std::string ES_LOGGER = "vesk_memory.clients.mem0.sdk.mem0_sdk_elasticsearch";

class ElasticsearchDBTest : public ::testing::Test {
 protected:
  // Options of a store on the stand-in: index "memories", 2-dimensional vectors.
  Value::Map options(Value::Map extra = {}) const {
    Value::Map out{{"host", server.base_url()}, {"collection_name", "memories"}, {"embedding_model_dims", 2}};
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
  test_support::LogCapture logs{ES_LOGGER};
};

}  // namespace vesk_memory::clients::testing
