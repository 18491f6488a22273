// A stand-in Elasticsearch with a memory-shaped index, and a client of it, for the stand-in's
// own tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "support/elasticsearch_server.hpp"

namespace elasticsearch::testing {

using host::Json;

// The memory index layout: keyword partition keys, date timestamps, a 2-dimensional vector.
inline Json memory_index_body() {
  const Json date = {{"type", "date"}, {"format", "strict_date_optional_time||epoch_millis"}};
  return {{"mappings",
           {{"properties",
             {{"vector", {{"type", "dense_vector"}, {"dims", 2}, {"index", true}, {"similarity", "cosine"}}},
              {"metadata",
               {{"type", "object"},
                {"properties",
                 {{"role", {{"type", "keyword"}}},
                  {"source", {{"type", "keyword"}}},
                  {"target", {{"type", "keyword"}}},
                  {"created_at", date},
                  {"updated_at", date},
                  {"retrieved_at", date}}}}}}}}}};
}

class StandInTest : public ::testing::Test {
 protected:
  StandInTest() { server.create_index("memories", memory_index_body()); }

  // Hit ids of an answer, in order.
  static std::vector<std::string> ids(const ApiResponse& response) {
    std::vector<std::string> out;
    for (const auto& hit : response.body["hits"]["hits"]) out.push_back(hit["_id"].get<std::string>());
    return out;
  }

  ApiResponse search(Json body) const { return es.search({.index = "memories", .body = std::move(body)}); }

  test_support::ElasticsearchServer server;
  Elasticsearch es{{.hosts = {server.base_url()}}};
};

}  // namespace elasticsearch::testing
