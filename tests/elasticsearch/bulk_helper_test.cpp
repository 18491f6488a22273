#include "elasticsearch/helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/elasticsearch_server.hpp"

namespace elasticsearch::helpers {
namespace {

using host::Json;
using test_support::ElasticsearchServer;

class BulkHelper : public ::testing::Test {
 protected:
  ElasticsearchServer server;
  // Built from server.base_url(), so it must stay declared after server: members are initialised
  // in declaration order.
  Elasticsearch es{{.hosts = {server.base_url()}}};
};

TEST_F(BulkHelper, ActionsBecomeActionAndDocumentLines) {
  // Seeded so that the delete action has a document to remove; its absence from the final ids
  // shows that the delete took effect.
  server.put_document("memories", "old", {{"n", 0}});
  server.clear_requests();
  // The first action carries its document under "_source"; the second has none, so its plain key
  // "text" becomes the document. Without "_op_type" the operation is index.
  const std::vector<Json> actions = {
      {{"_index", "memories"}, {"_id", "a"}, {"_source", {{"vector", {1, 2}}, {"metadata", {{"_private", 1}}}}}},
      {{"_index", "memories"}, {"_id", "b"}, {"_op_type", "create"}, {"text", "t"}, {"_routing", "x"}},
      {{"_index", "memories"}, {"_id", "old"}, {"_op_type", "delete"}},
  };
  EXPECT_EQ(bulk(es, actions), 3u);
  const auto requests = server.requests("bulk");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "");
  // Three actions give five lines: index and create are each followed by a document line, delete
  // stands alone. The nested "_private" key stays, since it belongs to the document.
  EXPECT_EQ(requests[0].body, Json::array({
                                  {{"index", {{"_index", "memories"}, {"_id", "a"}}}},
                                  {{"vector", {1, 2}}, {"metadata", {{"_private", 1}}}},
                                  {{"create", {{"_index", "memories"}, {"_id", "b"}}}},
                                  {{"text", "t"}},
                                  {{"delete", {{"_index", "memories"}, {"_id", "old"}}}},
                              }));
  EXPECT_EQ(server.document_ids("memories"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(BulkHelper, ActionsGoInRequestsOfAtMost500AndNothingIsSentForNone) {
  EXPECT_EQ(bulk(es, {}), 0u);
  EXPECT_TRUE(server.requests().empty());
  std::vector<Json> actions;
  for (int i = 0; i < 1001; ++i) actions.push_back({{"_index", "memories"}, {"_id", std::to_string(i)}, {"_source", {{"n", i}}}});
  EXPECT_EQ(bulk(es, actions), 1001u);
  const auto requests = server.requests("bulk");
  ASSERT_EQ(requests.size(), 3u);
  // 1001 actions split into 500, 500 and 1. Each index action takes two lines, hence bodies of
  // 1000, 1000 and 2 entries.
  EXPECT_EQ(requests[0].body.size(), 1000u);
  EXPECT_EQ(requests[1].body.size(), 1000u);
  EXPECT_EQ(requests[2].body.size(), 2u);
  EXPECT_EQ(server.document_ids("memories").size(), 1001u);
}

TEST_F(BulkHelper, AFailedItemRaisesWithTheFailedItemsAndStopsLaterRequests) {
  server.put_document("memories", "taken", {{"n", 0}});
  server.clear_requests();
  std::vector<Json> actions;
  for (int i = 0; i < 600; ++i) {
    // Action 3 gets the id seeded above, so its create conflicts while the other 599 ids are free.
    const std::string id = i == 3 ? "taken" : std::to_string(i);
    actions.push_back({{"_index", "memories"}, {"_id", id}, {"_op_type", "create"}, {"_source", {{"n", i}}}});
  }
  try {
    bulk(es, actions);
    ADD_FAILURE() << "no error raised";
  } catch (const BulkIndexError& e) {
    EXPECT_EQ(e.message(), "1 document(s) failed to index.");
    EXPECT_EQ(e.class_name(), "BulkIndexError");
    ASSERT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(e.errors()[0]["create"]["_id"], "taken");
    EXPECT_EQ(e.errors()[0]["create"]["status"], 409);
    EXPECT_EQ(e.errors()[0]["create"]["error"]["type"], "version_conflict_engine_exception");
  }
  // The conflict lies in the first batch of 500, so the remaining 100 actions are not sent.
  EXPECT_EQ(server.requests("bulk").size(), 1u);
}

// A later request refused (429 es_rejected_execution_exception: Elasticsearch's documentation of
// the bulk API says a rejected request indexed nothing) after the first indexed its 500
// documents: the failure is a partial one, which names the request's own failure as its cause,
// so a caller reads back what stands rather than taking the whole bulk as refused.
TEST_F(BulkHelper, ARequestFailingAfterEarlierOnesIndexedIsAPartialFailure) {
  std::vector<Json> actions;
  for (int i = 0; i < 600; ++i) actions.push_back({{"_index", "memories"}, {"_id", std::to_string(i)}, {"_source", {{"n", i}}}});
  // With skip at 1 the first bulk request is served normally and the second, carrying the last 100
  // actions, gets the 429.
  server.inject_fault({.api = "bulk",
                       .reply = ElasticsearchServer::error_reply(429, "es_rejected_execution_exception", "queue full"),
                       .skip = 1});
  try {
    bulk(es, actions);
    ADD_FAILURE() << "no error raised";
  } catch (const BulkIndexError& e) {
    EXPECT_EQ(e.message(), "500 document(s) were indexed before a bulk request failed");
    // No single item was rejected; the request failed as a whole, so the reason is in the cause
    // and the item list is empty.
    EXPECT_TRUE(e.errors().empty());
    const auto* cause = dynamic_cast<const ApiError*>(host::as_base_exception(e.cause()));
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->status_code(), 429);
  }
  EXPECT_EQ(server.document_ids("memories").size(), 500u);

  // The first request's own failure is raised as it is: nothing was indexed.
  server.inject_fault({.api = "bulk",
                       .reply = ElasticsearchServer::error_reply(429, "es_rejected_execution_exception", "queue full")});
  // The index still holds 500 documents from the first call, but only what this call indexed
  // decides between a partial failure and the plain ApiError.
  EXPECT_THROW(bulk(es, actions), ApiError);
}

TEST_F(BulkHelper, AnAnswerWithoutOneItemPerActionIsRefused) {
  const std::vector<Json> actions = {{{"_index", "memories"}, {"_id", "a"}, {"_source", {{"n", 1}}}}};
  // One action needs exactly one item back. These answers have an empty item list, an array
  // instead of an object, and a string where the list belongs.
  const test_support::HttpReply answers[] = {
      test_support::HttpReply::json({{"errors", false}, {"items", Json::array()}}),
      test_support::HttpReply::json(Json::array({1, 2})),
      test_support::HttpReply::json({{"errors", false}, {"items", "all fine"}}),
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.body);
    server.inject_fault({.api = "bulk", .reply = answer});
    EXPECT_THROW(bulk(es, actions), host::ValueError);
  }
  server.inject_fault({.api = "bulk", .reply = test_support::HttpReply::json({{"items", Json::array({{{"index", {{"_id", "a"}}}}})}})});
  EXPECT_THROW(bulk(es, actions), BulkIndexError);  // an item without a status did not succeed
  // A type that is not a string raises TypeError, while a string naming no known operation raises
  // ValueError.
  EXPECT_THROW(bulk(es, {{{"_op_type", 1}}}), host::TypeError);
  EXPECT_THROW(bulk(es, {{{"_op_type", "merge"}}}), host::ValueError);
}

}  // namespace
}  // namespace elasticsearch::helpers
