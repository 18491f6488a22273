/*
 * Checks how the Elasticsearch memory store writes: inserts, updates, retrieval touches,
 * conditional writes, and single and bulk deletes. A test builds a store over the fixture's
 * server, calls the store, then looks at the documents the server holds, the requests it received
 * and the lines logged. Where a refusal or a malformed answer is wanted, a fault replaces the
 * server's reply; it is injected after the store is built, so that it meets the write under test
 * and not the setup. The suite that also runs on a live cluster uses neither faults nor recorded
 * requests and reads results back through the store.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "elasticsearch/elasticsearch.hpp"
#include "elasticsearch/helpers.hpp"
#include "mem0/vector_stores/base.hpp"
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"
#include "vesk_memory/elasticsearch_db_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace {

using test_support::HttpReply;
using vesk_core::LogLevel;

// Two inserts without ids must give three different ids, so the second call may not reuse one from
// the first, as ids counted from zero per call would. With no payloads given, the stored metadata
// is an empty object and not null. Each insert call asks for one refresh, however many rows it
// carries.
TEST_F(ElasticsearchDBTest, InsertWithoutIdsNeverOverwrites) {
  auto store = make_store();
  store->insert({{1, 0}, {0, 1}}, {}, {});
  store->insert({{1, 1}}, {}, {});
  const auto ids = server.document_ids("memories");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  for (const auto& id : ids) EXPECT_EQ(server.stored("memories", id)->source["metadata"], Json::object());
  EXPECT_EQ(server.requests("indices.refresh").size(), 2u);
}

TEST_F(ElasticsearchDBTest, InsertChecksLengthsBeforeSending) {
  auto store = make_store();
  // Drops whatever building the store sent, so the empty request list at the end speaks for the
  // two inserts alone.
  server.clear_requests();
  // Two vectors against three ids is a ValueError, while two vectors against one payload is an
  // IndexError: callers can tell the mismatches apart by type. An empty payload list is no
  // mismatch, as the test above shows.
  EXPECT_THROW(store->insert({{1, 0}, {0, 1}}, {}, {"a", "b", "c"}), host::ValueError);
  EXPECT_THROW(store->insert({{1, 0}, {0, 1}}, {Json::object()}, {"a", "b"}), host::IndexError);
  EXPECT_TRUE(server.requests().empty());
}

// A refused insert raises BulkIndexError, which only counts the items: each failed item's cause
// is logged, so a failure names it.
TEST_F(ElasticsearchDBTest, InsertLogsTheCauseOfEveryFailedItem) {
  auto store = make_store();
  // One answer mixes three outcomes: a is created, b is refused with an error object, and c is
  // refused with a status but no error object. The last one proves that logging a failure does not
  // depend on the error being there; its type and reason are printed as None.
  server.inject_fault(
      {.api = "bulk",
       .reply = HttpReply::json(
           {{"errors", true},
            {"items",
             {{{"index", {{"_id", "a"}, {"status", 201}, {"result", "created"}}}},
              {{"index",
                {{"_id", "b"},
                 {"status", 400},
                 {"error", {{"type", "document_parsing_exception"}, {"reason", "different number of dimensions"}}}}}},
              {{"index", {{"_id", "c"}, {"status", 429}}}}}}})});
  EXPECT_THROW(store->insert({{1, 0}, {0, 1}, {1, 1}}, {}, {"a", "b", "c"}), elasticsearch::helpers::BulkIndexError);
  // The lists are compared whole, so the created item a must leave no line and the failed ones
  // must appear in item order.
  EXPECT_EQ(logs.texts(LogLevel::warning),
            (std::vector<std::string>{
                "Elasticsearch bulk write item failed: index=memories vector_id=b status=400 "
                "error_type=document_parsing_exception",
                "Elasticsearch bulk write item failed: index=memories vector_id=c status=429 error_type=None"}));
  // The server's reason may quote the document: only a host that turned on debug lines reads it.
  EXPECT_EQ(logs.texts(LogLevel::debug),
            (std::vector<std::string>{
                "Elasticsearch bulk write item failed: index=memories vector_id=b reason=different number of dimensions",
                "Elasticsearch bulk write item failed: index=memories vector_id=c reason=None"}));
}

// One scripted update: the metadata stored beforehand, the two optional arguments of the update,
// and the document expected afterwards. An argument left as nullopt means that part of the
// document stays as stored, which differs from an empty payload, which clears the metadata except
// for its stamp.
struct UpdateCase {
  const char* name;
  Json stored_metadata;
  std::optional<std::vector<float>> vector;
  std::optional<Json> payload;
  Json expected_vector;
  Json expected_metadata;
};

class ElasticsearchDBUpdateTest : public ElasticsearchDBTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(ElasticsearchDBUpdateTest, ScriptedUpdate) {
  auto store = make_store();
  // The document is put straight into the server, so the starting state does not depend on the
  // store's own insert.
  server.put_document("memories", "m1", {{"vector", {1.0, 0.0}}, {"metadata", GetParam().stored_metadata}});
  store->update("m1", GetParam().vector, GetParam().payload);
  const Json source = server.stored("memories", "m1")->source;
  EXPECT_EQ(source["vector"], GetParam().expected_vector);
  EXPECT_EQ(source["metadata"], GetParam().expected_metadata);
  const auto request = server.requests("update").at(0);
  // With retry_on_conflict Elasticsearch fetches the document again and reruns the script when
  // another write gets in between, up to three times. With refresh=wait_for the answer comes back
  // after the change is visible to searches.
  EXPECT_NE(request.query.find("retry_on_conflict=3"), std::string::npos);
  EXPECT_NE(request.query.find("refresh=wait_for"), std::string::npos);
}

// Both stamps share one fixed-width UTC format, so comparing them as text gives the same order as
// comparing them as times.
const Json DAY2 = "2024-01-02T00:00:00Z";
const Json DAY1 = "2024-01-01T00:00:00Z";

// A payload replaces the metadata and does not merge into it; retrieved_at alone is carried over,
// and the later of the two stamps wins. In the first case user_id "u" disappears, data becomes
// "new", and the stored 2 January stamp beats the payload's 1 January. In the third, an empty
// payload leaves just the stamp.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticsearchDBUpdateTest,
    ::testing::Values(
        UpdateCase{"later_stored_stamp_stays", {{"user_id", "u"}, {"retrieved_at", DAY2}}, std::nullopt,
                   Json{{"data", "new"}, {"retrieved_at", DAY1}}, {1.0, 0.0}, {{"data", "new"}, {"retrieved_at", DAY2}}},
        UpdateCase{"later_payload_stamp_wins", {{"retrieved_at", DAY1}}, std::nullopt, Json{{"retrieved_at", DAY2}},
                   {1.0, 0.0}, {{"retrieved_at", DAY2}}},
        UpdateCase{"empty_payload_keeps_stamp_only", {{"user_id", "u"}, {"retrieved_at", DAY1}}, std::nullopt,
                   Json::object(), {1.0, 0.0}, {{"retrieved_at", DAY1}}},
        UpdateCase{"vector_only", {{"user_id", "u"}}, std::vector<float>{0, 1}, std::nullopt, {0.0, 1.0}, {{"user_id", "u"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Deleting is idempotent: Elasticsearch's 404 "not_found" for the document means it is gone as
// asked (Delete API: "result": "not_found" with 404), logged at debug. A 404 for anything else
// still raises: an update of a missing document, and a delete that finds the index gone (named
// once the index is checked again).
TEST_F(ElasticsearchDBTest, DeleteOfAMissingDocumentSucceedsUpdateRaises) {
  auto store = make_store();
  EXPECT_THROW(store->update("nope", std::nullopt, Json{{"a", 1}}), elasticsearch::NotFoundError);
  EXPECT_NO_THROW(store->delete_("nope"));
  EXPECT_TRUE(logs.contains("Elasticsearch document nope was already deleted"));
  EXPECT_TRUE(logs.texts(LogLevel::warning).empty());
  // This 404 names the index and not the document, so it must not pass as "already deleted". The
  // second fault gives the same answer to the mapping request, which lets the store find the index
  // gone and raise MemoryIndexChangedError in place of a plain NotFoundError.
  server.inject_fault({.api = "delete",
                       .reply = test_support::ElasticsearchServer::error_reply(404, "index_not_found_exception",
                                                                                "no such index [memories]")});
  server.inject_fault({.api = "indices.get_mapping",
                       .reply = test_support::ElasticsearchServer::error_reply(404, "index_not_found_exception",
                                                                                "no such index [memories]")});
  EXPECT_THROW(store->delete_("nope"), MemoryIndexChangedError);
}

// A write is done when Elasticsearch says so in its answer's "result"; any other answer to an
// update or a delete raises, so the engine never reports a memory changed or gone that stays.
TEST_F(ElasticsearchDBTest, UpdateAndDeleteRequireTheirStatedResult) {
  using test_support::HttpReply;
  struct Case {
    const char* name;
    Json answer;
    const char* update_error;  // null: the update counts as done
    const char* delete_error;  // null: the delete counts as done
  };
  // Every answer is given to both an update and a delete, so a result that completes one is shown
  // to fail the other. A noop completes an update, since the document already reads as asked, but
  // not a delete, which would leave it in place. The last three rows are malformed answers, and
  // their messages name the part that is wrong.
  const Case cases[] = {
      {"updated / deleted", Json{{"result", "updated"}}, nullptr, "Elasticsearch delete of m1 answered result 'updated'"},
      {"noop", Json{{"result", "noop"}}, nullptr, "Elasticsearch delete of m1 answered result 'noop'"},
      {"deleted", Json{{"result", "deleted"}}, "Elasticsearch update of m1 answered result 'deleted'", nullptr},
      {"not found", Json{{"result", "not_found"}}, "Elasticsearch update of m1 answered result 'not_found'",
       "Elasticsearch delete of m1 answered result 'not_found'"},
      {"empty mapping", Json::object(), "Elasticsearch update answer has no 'result'",
       "Elasticsearch delete answer has no 'result'"},
      {"null", Json(nullptr), "Elasticsearch update answer must be a mapping, not NoneType",
       "Elasticsearch delete answer must be a mapping, not NoneType"},
      {"a number", Json{{"result", 5}}, "Elasticsearch update answer['result'] must be text, not int",
       "Elasticsearch delete answer['result'] must be text, not int"},
  };
  auto store = make_store({{"auto_create_index", false}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.inject_fault({.api = "update", .reply = HttpReply::json(c.answer)});
    server.inject_fault({.api = "delete", .reply = HttpReply::json(c.answer)});
    // Turns a write into text that can be compared: the exception's message, or an empty string
    // when nothing was thrown. The null entries of the table are mapped to the same empty string
    // below.
    const auto outcome = [](const std::function<void()>& write) -> std::string {
      try {
        write();
        return "";
      } catch (const host::Exception& e) {
        return e.message();
      }
    };
    EXPECT_EQ(outcome([&] { store->update("m1", std::nullopt, Json{{"data", "x"}}); }),
              c.update_error ? c.update_error : "");
    EXPECT_EQ(outcome([&] { store->delete_("m1"); }), c.delete_error ? c.delete_error : "");
  }
}

TEST_F(ElasticsearchDBTest, TouchStampsWithoutMovingBackwards) {
  auto store = make_store();
  server.put_document("memories", "later", {{"vector", {1.0, 0.0}}, {"metadata", {{"retrieved_at", DAY2}}}});
  server.put_document("memories", "none", {{"vector", {1.0, 0.0}}, {"metadata", {{"data", "x"}}}});
  server.clear_requests();
  // The blank id is dropped and the repeated "later" is sent once, leaving later, none and gone:
  // three ids and six body lines. "later" counts as touched although its stamp of 2 January stays,
  // because the result tells which documents were found and not which stamps moved.
  const auto touched = store->touch_retrieved_at_many({"later", "none", "", "later", "gone"}, DAY1.get<std::string>());
  EXPECT_EQ(touched, (std::set<std::string>{"later", "none"}));
  EXPECT_EQ(server.stored("memories", "later")->source["metadata"]["retrieved_at"], DAY2);
  EXPECT_EQ(server.stored("memories", "none")->source["metadata"], (Json{{"data", "x"}, {"retrieved_at", DAY1}}));
  const auto bulk = server.requests("bulk");
  ASSERT_EQ(bulk.size(), 1u);
  EXPECT_EQ(bulk[0].body.size(), 6u);  // two lines per unique id
  // Unlike an update, a touch does not ask for a refresh, so a search may not see the new stamp at
  // once.
  EXPECT_NE(bulk[0].query.find("refresh=false"), std::string::npos);
  EXPECT_TRUE(logs.texts().empty());  // the missing document is skipped silently
  // With nothing but blank ids no request is sent: the bulk count below is still one.
  EXPECT_TRUE(store->touch_retrieved_at_many({"", ""}, "t").empty());
  EXPECT_EQ(server.requests("bulk").size(), 1u);
}

// What a cluster answers alike: on the stand-in and on a live cluster.
class ElasticsearchDBWritesOnRoadTest : public ElasticsearchDBOnRoadTest {};

INSTANTIATE_TEST_SUITE_P(Roads, ElasticsearchDBWritesOnRoadTest, ::testing::ValuesIn(test_support::ELASTICSEARCH_ROADS),
                         road_test_name);

// A memory's writes, read back through the store: an update keeps the later retrieval stamp, a
// touch never moves one back, a conditional write against a version another write has passed
// is a conflict that changes nothing, and deletes leave nothing (an id gone already included).
TEST_P(ElasticsearchDBWritesOnRoadTest, WritesReadBackAsTheClusterKeepsThem) {
  auto store = make_store();
  // m1 starts with the later stamp and m2 with none, so the single touch below meets both
  // situations: m1 keeps 2 January and m2 gains 1 January.
  store->insert({{1, 0}, {0, 1}}, {{{"data", "tea"}, {"retrieved_at", DAY2}}, {{"data", "coffee"}}}, {"m1", "m2"});
  store->update("m1", std::vector<float>{0, 1}, Json{{"data", "green tea"}, {"retrieved_at", DAY1}});
  EXPECT_EQ(*store->get("m1").value().payload, (Json{{"data", "green tea"}, {"retrieved_at", DAY2}}));

  EXPECT_EQ(store->touch_retrieved_at_many({"m1", "m2", "gone"}, DAY1.get<std::string>()),
            (std::set<std::string>{"m1", "m2"}));
  EXPECT_EQ(*store->get("m1").value().payload, (Json{{"data", "green tea"}, {"retrieved_at", DAY2}}));
  EXPECT_EQ(*store->get("m2").value().payload, (Json{{"data", "coffee"}, {"retrieved_at", DAY1}}));

  // This version is read once and used three times. The first update_if matches it and, by
  // writing, moves the document to a new version, so the second update_if and the delete_if both
  // arrive with a version that has passed. Reading it again in between would remove the conflict.
  const std::optional<mem0::VersionedRow> read = store->get_versioned("m2");
  ASSERT_TRUE(read.has_value());
  store->update_if("m2", read->version, std::nullopt, Json{{"data", "black coffee"}});
  EXPECT_THROW(store->update_if("m2", read->version, std::nullopt, Json{{"data", "stale"}}), mem0::WriteConflictError);
  EXPECT_THROW(store->delete_if("m2", read->version), mem0::WriteConflictError);
  EXPECT_EQ(store->get("m2").value().payload->value("data", ""), "black coffee");

  store->delete_("m1");
  // The repeated delete must pass without an exception. m1 is then asked for a third time in
  // delete_many, whose result names just m2, since it lists what that call removed.
  store->delete_("m1");
  EXPECT_EQ(store->delete_many({"m2", "m1"}), std::set<std::string>{"m2"});
  EXPECT_FALSE(store->get("m2").has_value());
  EXPECT_TRUE(store->list({}).empty());
}

// Builds one item of a bulk answer to updates. Without an error type the item has no "error" key
// at all, which is how a failure without a stated cause is produced.
Json update_item(const std::string& id, int status, const char* error_type = nullptr) {
  Json entry = {{"_id", id}, {"status", status}};
  if (error_type) entry["error"] = {{"type", error_type}};
  return {{"update", entry}};
}

TEST_F(ElasticsearchDBTest, TouchLogsOtherItemFailures) {
  auto store = make_store();
  // Four outcomes in one answer: a succeeds, b meets a version conflict, c is a document that does
  // not exist, and d is refused without a cause. Just a is returned; b and d are warned about,
  // while c is passed over without a warning, since a memory deleted before its touch is no
  // failure.
  server.inject_fault({.api = "bulk",
                       .reply = HttpReply::json({{"errors", true},
                                                 {"items",
                                                  {update_item("a", 200), update_item("b", 409, "version_conflict_engine_exception"),
                                                   update_item("c", 404, "document_missing_exception"), update_item("d", 429)}}})});
  EXPECT_EQ(store->touch_retrieved_at_many({"a", "b", "c", "d"}, "t"), (std::set<std::string>{"a"}));
  EXPECT_EQ(logs.texts(LogLevel::warning),
            (std::vector<std::string>{
                "Elasticsearch retrieval touch failed: vector_id=b status=409 error=version_conflict_engine_exception",
                "Elasticsearch retrieval touch failed: vector_id=d status=429 error=None"}));
}

// A bulk answer that cannot be matched to the touch request, with the exact text of the ValueError
// it must raise.
struct BadTouchCase {
  const char* name;
  Json body;
  std::string message;
};

class ElasticsearchDBBadTouchTest : public ElasticsearchDBTest, public ::testing::WithParamInterface<BadTouchCase> {};

// Item failures are logged, but an answer whose shape is wrong raises, because it no longer tells
// which id each item speaks for.
TEST_P(ElasticsearchDBBadTouchTest, MalformedAnswerRaises) {
  auto store = make_store();
  server.inject_fault({.api = "bulk", .reply = HttpReply::json(GetParam().body)});
  try {
    store->touch_retrieved_at_many({"a", "b"}, "t");
    FAIL() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// The request asks for a and b. The first answer has one item for two ids; the second has the
// right count but names x where b belongs, so counting the items is not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticsearchDBBadTouchTest,
    ::testing::Values(BadTouchCase{"one_item_short", {{"items", {update_item("a", 200)}}},
                                   "Elasticsearch retrieval touch returned an invalid bulk response"},
                      BadTouchCase{"other_id", {{"items", {update_item("a", 200), update_item("x", 200)}}},
                                   "Elasticsearch retrieval touch response does not match request identifiers"}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<std::string> numbered_ids(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("id" + std::to_string(i));
  return ids;
}

// The list asked for has 1004 entries: 1001 stored ids, a blank, a second id0 and an id that was
// never stored. Dropping the blank and the repeat leaves 1002, sent as 500, 500 and 2. A delete
// takes one body line, so the line count equals the number of ids.
TEST_F(ElasticsearchDBTest, DeleteManyInBatchesOf500) {
  auto store = make_store();
  const auto ids = numbered_ids(1001);
  std::vector<std::vector<float>> vectors(ids.size(), std::vector<float>{1, 0});
  store->insert(vectors, {}, ids);
  // Forgets the bulk requests of the insert, so those counted below belong to the delete.
  server.clear_requests();
  std::vector<std::string> asked = ids;
  asked.insert(asked.begin() + 1, {"", "id0"});
  asked.push_back("not-there");
  const auto deleted = store->delete_many(asked);
  EXPECT_EQ(deleted, std::set<std::string>(ids.begin(), ids.end()));
  const auto bulk = server.requests("bulk");
  ASSERT_EQ(bulk.size(), 3u);
  EXPECT_EQ(bulk[0].body.size(), 500u);
  EXPECT_EQ(bulk[1].body.size(), 500u);
  EXPECT_EQ(bulk[2].body.size(), 2u);
  // Position 1 holds id1, which shows that the blank and the repeated id0 were removed before
  // batching and that the order of first appearance is kept.
  EXPECT_EQ(bulk[0].body[1], (Json{{"delete", {{"_index", "memories-vesk-memory-taken"}, {"_id", "id1"}}}}));
  EXPECT_NE(bulk[0].query.find("refresh=wait_for"), std::string::npos);
  EXPECT_TRUE(server.document_ids("memories").empty());
  // An id already gone is left out, without a warning: nothing failed.
  EXPECT_TRUE(logs.texts(LogLevel::warning).empty());
  EXPECT_TRUE(logs.contains("Elasticsearch bulk delete item already gone: vector_id=not-there"));
  EXPECT_TRUE(store->delete_many({"", ""}).empty());
}

// The status is taken as Json and not as a number, so that a case can send one of the wrong type.
Json delete_item(const Json& id, const Json& status, const char* result = "deleted") {
  return {{"delete", {{"_id", id}, {"status", status}, {"result", result}}}};
}

struct BadBatchCase {
  const char* name;
  // Makes the answer to the second batch: built when the case runs, not when the cases are
  // listed, so listing or running other tests never pays for these large bodies.
  HttpReply (*reply)();
  // The expected cause as class name, colon and space, followed by the message for a ValueError
  // alone. Any other class is compared by name, which is why "ApiError: " ends there.
  const char* cause;
};

class ElasticsearchDBBadBatchTest : public ElasticsearchDBTest, public ::testing::WithParamInterface<BadBatchCase> {};

TEST_P(ElasticsearchDBBadBatchTest, UntrustworthyBatchStopsWithPartialError) {
  auto store = make_store();
  const auto ids = numbered_ids(1001);
  std::vector<std::vector<float>> vectors(500, std::vector<float>{1, 0});
  // Just the first 500 ids are stored, as many as the first batch deletes for real; the second
  // batch gets the injected answer and the third is never reached.
  store->insert(vectors, {}, std::vector<std::string>(ids.begin(), ids.begin() + 500));
  server.clear_requests();
  // Skipping one bulk request lets the first batch through to the server and gives the bad answer
  // to the second.
  server.inject_fault({.api = "bulk", .reply = GetParam().reply(), .skip = 1});
  try {
    store->delete_many(ids);
    FAIL() << "no error";
  } catch (const PartialBulkDeleteError& e) {
    EXPECT_EQ(std::string(e.what()), "Elasticsearch bulk delete batch 2 did not return a trustworthy response");
    // The error sorts the ids by what is known of them. id0 to id499 are confirmed deleted; id500
    // to id999 were sent, but their outcome cannot be told from the answer. id1000 was never sent
    // and appears in neither group.
    EXPECT_EQ(e.successful_ids(), std::set<std::string>(ids.begin(), ids.begin() + 500));
    EXPECT_EQ(e.ambiguous_ids(), std::vector<std::string>(ids.begin() + 500, ids.begin() + 1000));
    ASSERT_TRUE(e.cause());
    try {
      // The cause is held as an exception pointer, so it has to be thrown again before its class
      // and message can be read.
      std::rethrow_exception(e.cause());
    } catch (const host::BaseException& cause) {
      EXPECT_EQ(cause.class_name() + ": " + (cause.class_name() == "ValueError" ? std::string(cause.what()) : ""),
                GetParam().cause);
    }
  }
  EXPECT_EQ(server.requests("bulk").size(), 2u);  // batch 3 never sent
}

// The range leaves out its end: 500 to 1000 makes a full batch of 500 items, and 500 to 999 makes
// the 499 of the short answer.
Json items_for(int from, int to, const std::function<Json(int)>& make) {
  Json items = Json::array();
  for (int i = from; i < to; ++i) items.push_back(make(i));
  return items;
}

// One bad item is enough to discard a batch: in text_status 499 items are well formed and id700
// alone has its status as text. In out_of_order id500 and id501 change places, so the set of ids
// is right and a comparison without order would miss it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticsearchDBBadBatchTest,
    ::testing::Values(
        BadBatchCase{"request_refused", [] { return test_support::ElasticsearchServer::error_reply(503, "unavailable", "busy"); },
                     "ApiError: "},
        BadBatchCase{"one_item_short",
                     [] { return HttpReply::json({{"items", items_for(500, 999, [](int i) { return delete_item("id" + std::to_string(i), 200); })}}); },
                     "ValueError: Elasticsearch bulk delete response item count does not match the request"},
        BadBatchCase{"text_status",
                     [] { return HttpReply::json({{"items", items_for(500, 1000, [](int i) { return delete_item("id" + std::to_string(i), i == 700 ? Json("200") : Json(200)); })}}); },
                     "ValueError: Elasticsearch bulk delete response item is missing a valid status"},
        BadBatchCase{"out_of_order",
                     [] { return HttpReply::json({{"items", items_for(500, 1000, [](int i) { return delete_item("id" + std::to_string(i == 500 ? 501 : i == 501 ? 500 : i), 200); })}}); },
                     "ValueError: Elasticsearch bulk delete response IDs do not match request order"},
        BadBatchCase{"not_a_delete_item",
                     [] { return HttpReply::json({{"items", items_for(500, 1000, [](int i) { return Json{{"index", {{"_id", "id" + std::to_string(i)}, {"status", 200}}}}; })}}); },
                     "ValueError: Elasticsearch bulk delete response contains an invalid action item"},
        BadBatchCase{"body_not_a_mapping", [] { return HttpReply::json(Json::array()); },
                     "ValueError: Elasticsearch bulk delete returned an invalid response body"}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer here is well formed, so the call returns what was deleted and logs the rest. Item b
// has status 200 but result noop: a good status does not count as deleted unless the result says
// so too.
TEST_F(ElasticsearchDBTest, DeleteManyItemNotDeletedIsLoggedNotRaised) {
  auto store = make_store();
  server.inject_fault({.api = "bulk", .reply = HttpReply::json({{"items", {delete_item("a", 200), delete_item("b", 200, "noop")}}})});
  EXPECT_EQ(store->delete_many({"a", "b"}), (std::set<std::string>{"a"}));
  EXPECT_EQ(logs.texts(LogLevel::warning),
            (std::vector<std::string>{"Elasticsearch bulk delete item failed: vector_id=b status=200 result=noop error_type=None"}));
}

}  // namespace
}  // namespace vesk_memory::clients::testing
