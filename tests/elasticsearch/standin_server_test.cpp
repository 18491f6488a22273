// What the stand-in refuses before any API runs, and its fault injection.
#include <gtest/gtest.h>

#include <string>

#include "http/client.hpp"
#include "standin_fixture.hpp"
#include "support/run_task.hpp"

namespace elasticsearch::testing {
namespace {

using test_support::ElasticsearchServer;
using test_support::run_task;

TEST_F(StandInTest, UnknownEndpointsParametersAndValuesAreRefused) {
  try {
    // perform returning at all is the failure, so ADD_FAILURE follows it. The catch is written
    // out, where EXPECT_THROW would do for the type alone, because the body is compared too.
    es.perform("GET", "/memories/_nope");
    ADD_FAILURE() << "no error raised";
  } catch (const BadRequestError& e) {
    // Here "error" is a plain string, while the refusals below carry an object with a "reason".
    EXPECT_EQ(e.body(), (Json{{"error", "no handler found for uri [/memories/_nope] and method [GET]"}, {"status", 400}}));
  }
  try {
    es.perform("GET", "/memories/_doc/m1", {{"colour", "red"}});
    ADD_FAILURE() << "no error raised";
  } catch (const BadRequestError& e) {
    EXPECT_EQ(e.body()["error"]["reason"], "request [/memories/_doc/m1] contains unrecognized parameter: [colour]");
  }
  try {
    es.index({.index = "memories", .id = "m1", .document = {{"n", 1}}, .refresh = "soon"});
    ADD_FAILURE() << "no error raised";
  } catch (const BadRequestError& e) {
    EXPECT_EQ(e.body()["error"]["reason"], "Unknown value for refresh: [soon].");
  }
  EXPECT_THROW(es.open_point_in_time({.index = "memories", .keep_alive = "an hour"}), BadRequestError);
  // The refused refresh value came with a whole document for m1, so this shows the refusal
  // happened before the write.
  EXPECT_FALSE(server.stored("memories", "m1").has_value());
  // Two perform calls, one index and one open_point_in_time: refused requests are logged as well.
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.requests().front().api, "unknown");
}

TEST_F(StandInTest, BodiesNeedAJsonContentTypeAndBulkBodiesAFinalNewline) {
  // A plain HTTP client lets the test choose the exact bytes and Content-Type of each request.
  http::AsyncClient raw({.base_url = server.base_url()});
  const auto text = run_task(raw.put("memories/_doc/m1", {.content = "{\"n\":1}", .headers = {{"Content-Type", "text/plain"}}}));
  EXPECT_EQ(text.status_code, 406);
  EXPECT_EQ(text.json(), (Json{{"error", "Content-Type header [text/plain] is not supported"}, {"status", 406}}));
  // The content type is accepted here, so the missing newline after {"n":1} is the only fault.
  const auto unterminated = run_task(raw.post(
      "_bulk", {.content = "{\"index\":{\"_index\":\"memories\",\"_id\":\"a\"}}\n{\"n\":1}",
                .headers = {{"Content-Type", "application/x-ndjson"}}}));
  EXPECT_EQ(unterminated.status_code, 400);
  EXPECT_EQ(unterminated.json()["error"]["reason"], "The bulk request must be terminated by a newline [\\n]");
  const auto broken = run_task(raw.post("memories/_search", {.content = "{\"query\":", .headers = {{"Content-Type", "application/json"}}}));
  EXPECT_EQ(broken.status_code, 400);
  // Covers both writes above: neither m1 nor a was stored.
  EXPECT_TRUE(server.document_ids("memories").empty());
}

TEST_F(StandInTest, FaultsSkipThenAnswerTheirCountOfMatchingRequests) {
  // Of the matching calls, the first passes, the second and third get the 503, and the fourth
  // passes again. The get_alias call in between uses up neither count.
  server.inject_fault({.api = "indices.exists", .reply = ElasticsearchServer::error_reply(503, "unavailable", "busy"),
                       .skip = 1, .times = 2});
  EXPECT_TRUE(es.indices().exists({.index = "memories"}));            // skipped
  EXPECT_TRUE(es.indices().get_alias().body.contains("memories"));   // another API
  EXPECT_THROW(es.indices().exists({.index = "memories"}), ApiError);
  EXPECT_THROW(es.indices().exists({.index = "memories"}), ApiError);
  EXPECT_TRUE(es.indices().exists({.index = "memories"}));            // used up

  // With skip and times left at their defaults, the fault answers just the next request, whatever
  // its API.
  server.inject_fault({.api = "*", .reply = ElasticsearchServer::error_reply(429, "es_rejected_execution_exception", "full")});
  EXPECT_THROW(es.indices().get_alias(), ApiError);
  EXPECT_TRUE(es.indices().exists({.index = "memories"}));
  // Faulted requests are logged too.
  EXPECT_EQ(server.requests().size(), 7u);
}

TEST(StandInRoundRobin, RequestsGoRoundTheConfiguredHosts) {
  ElasticsearchServer first;
  ElasticsearchServer second;
  // The second host ends in a slash on purpose; the path check at the end shows it is not doubled.
  Elasticsearch es({.hosts = {first.base_url(), second.base_url() + "/"}});
  // The results are dropped, since only which server logged each call matters: four calls over two
  // hosts leave two on each.
  for (int i = 0; i < 4; ++i) es.indices().exists({.index = "memories"});
  EXPECT_EQ(first.requests().size(), 2u);
  EXPECT_EQ(second.requests().size(), 2u);
  EXPECT_EQ(second.requests().at(0).path, "/memories");
}

}  // namespace
}  // namespace elasticsearch::testing
