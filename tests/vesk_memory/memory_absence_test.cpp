// The one rule of "this memory is gone": only the store's own "no such document" answer.
// Elasticsearch answers a get of a missing document with 404 and {"_index", "_id", "found":
// false}, a delete of one with 404 and {..., "result": "not_found"} (Elasticsearch Reference,
// Get API and Delete API, "Response body"); a missing index is a 404 whose body is an error of
// type index_not_found_exception (Reference, "Common options", error responses).
#include <gtest/gtest.h>

#include <string>

#include "host/json.hpp"
#include "http/errors.hpp"
#include "vesk_memory/clients/memory_absence.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;

TEST(MemoryAbsence, OnlyElasticsearchsOwnNoSuchDocumentAnswerSaysGone) {
  struct Case {
    const char* name;
    Json body;
    bool gone;
  };
  const Case cases[] = {
      {"a get's found: false", {{"_index", "memories"}, {"_id", "m1"}, {"found", false}}, true},
      {"a delete's not_found", {{"_index", "memories"}, {"_id", "m1"}, {"_version", 3}, {"result", "not_found"}}, true},
      {"through an alias: the index behind it", {{"_index", "memories-v2"}, {"_id", "m1"}, {"found", false}}, true},
      {"found: true", {{"_index", "memories"}, {"_id", "m1"}, {"found", true}}, false},
      {"another document's answer", {{"_index", "memories"}, {"_id", "m2"}, {"found", false}}, false},
      {"no index named", {{"_id", "m1"}, {"found", false}}, false},
      {"a missing index",
       {{"error", {{"type", "index_not_found_exception"}, {"reason", "no such index [memories]"}}}, {"status", 404}},
       false},
      {"a page of a proxy", Json("<html><body>Not Found</body></html>"), false},
      {"no body", Json(nullptr), false},
      {"a deleted result", {{"_index", "memories"}, {"_id", "m1"}, {"result", "deleted"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(elasticsearch_says_no_document(c.body, "m1"), c.gone);
  }
}

TEST(MemoryAbsence, OnlyAMemoryServicesOwnJsonAnswerSaysGone) {
  struct Case {
    const char* name;
    int status;
    http::Headers headers;
    bool gone;
  };
  const Case cases[] = {
      {"404 with the service's JSON", 404, {{"content-type", "application/json"}, {"content-length", "31"}}, true},
      {"404 with a JSON media type and parameters", 404, {{"Content-Type", "Application/JSON; charset=utf-8"}}, true},
      {"404 of a proxy's HTML page", 404, {{"content-type", "text/html"}}, false},
      {"404 without a body", 404, {{"content-type", "application/json"}, {"content-length", "0"}}, false},
      {"404 without a media type", 404, {}, false},
      {"503 with JSON", 503, {{"content-type", "application/json"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_service_says_no_memory(http::HTTPStatusError("refused", c.status, c.headers)), c.gone);
  }
}

}  // namespace
}  // namespace vesk_memory::clients
