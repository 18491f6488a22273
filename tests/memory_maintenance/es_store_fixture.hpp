// A stand-in Elasticsearch holding a memory index laid out by ElasticsearchDB, and maintenance
// scanners over it, for the Elasticsearch maintenance store's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"

namespace vesk_memory::memory_maintenance::testing {

using host::Json;
using host::Value;
using test_support::run_task;

inline const std::string STORE_LOGGER = "vesk_memory.memory_maintenance.store.elasticsearch";
inline const std::string MEMORY_INDEX = "memories";

// The vector-store section of a store on `url` with collection "memories".
inline Value vector_store_section(const std::string& url, Value::Map extra = {}) {
  Value::Map config{{"collection_name", MEMORY_INDEX}, {"host", url}};
  for (auto& [key, value] : extra) config.insert_or_assign(key, value);
  return Value::map({{"provider", "elasticsearch"}, {"config", Value(std::move(config))}});
}

// Stored metadata of a row of `user` and `agent` in the user scope.
inline Json user_row(const std::string& user, const std::string& agent, const std::string& created_at,
                     Json extra = Json::object()) {
  Json metadata{{"role", "user"},         {"source", user},  {"target", agent}, {"data", "memory of " + user},
                {"created_at", created_at}, {"updated_at", created_at}};
  for (auto& [key, value] : extra.items()) metadata[key] = value;
  return metadata;
}

class EsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The memory index exactly as the engine's store lays it out.
    clients::ElasticsearchDB db({{"host", server.base_url()}, {"collection_name", MEMORY_INDEX}, {"embedding_model_dims", 2}});
    server.clear_requests();
  }

  std::unique_ptr<ElasticsearchMemoryMaintenanceScanner> make_scanner(Value::Map extra = {},
                                                                      const host::Clock* clock = nullptr) const {
    return std::make_unique<ElasticsearchMemoryMaintenanceScanner>(
        ElasticsearchMemoryMaintenanceScanner::Options{.vector_store = vector_store_section(server.base_url(), std::move(extra)),
                                                       .clock = clock});
  }

  void put_row(const std::string& id, const Json& metadata) {
    server.put_document(MEMORY_INDEX, id, Json{{"metadata", metadata}, {"vector", {0.5, 0.5}}});
  }

  std::vector<std::string> apis() const {
    std::vector<std::string> out;
    for (const auto& request : server.requests()) out.push_back(request.api);
    return out;
  }

  test_support::ElasticsearchServer server;
  test_support::LogCapture logs{STORE_LOGGER};
};

}  // namespace vesk_memory::memory_maintenance::testing
