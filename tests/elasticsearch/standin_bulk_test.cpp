// The stand-in's bulk and multi-get answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin_fixture.hpp"

namespace elasticsearch::testing {
namespace {

// Sends several operations in one request and checks the answer item by item. The fixture stores
// three documents whose sequence numbers 0, 1 and 2 follow the order of the puts, so reordering
// them breaks the conditions and answers that name these numbers. action() builds the line that
// opens an operation; index, create and update need a second line with their content, while a
// delete stands alone.
class Bulk : public StandInTest {
 protected:
  Bulk() {
    server.put_document("memories", "m1", {{"metadata", {{"role", "user"}}}});       // seq 0
    server.put_document("memories", "m2", {{"metadata", {{"role", "assistant"}}}});  // seq 1
    server.put_document("memories", "m3", {{"metadata", {{"role", "user"}}}});       // seq 2
  }

  // Keys in extra are set last, so they add to _index and _id or replace them; the delete
  // conditions come in this way.
  static Json action(const std::string& kind, const std::string& id, Json extra = Json::object()) {
    Json meta = {{"_index", "memories"}, {"_id", id}};
    for (const auto& [key, value] : extra.items()) meta[key] = value;
    return {{kind, meta}};
  }
};

TEST_F(Bulk, EachItemAnswersWithItsOwnStatus) {
  struct Item {
    std::vector<Json> lines;
    const char* action;
    int status;
    const char* result;      // "" when the item failed
    const char* error_type;  // "" when it did not
  };
  // The items run in order on the same documents. m2 has sequence number 1, so the create finds it
  // present and the delete naming 0 conflicts; both leave it untouched, and the next delete,
  // naming 1, succeeds.
  const Item items[] = {
      {{action("index", "new"), {{"n", 1}}}, "index", 201, "created", ""},
      {{action("index", "m1"), {{"n", 2}}}, "index", 200, "updated", ""},
      {{action("create", "m2"), {{"n", 3}}}, "create", 409, "", "version_conflict_engine_exception"},
      {{action("update", "m3"), {{"doc", {{"metadata", {{"role", "tool"}}}}}}}, "update", 200, "updated", ""},
      {{action("update", "nope"), {{"doc", {{"n", 1}}}}}, "update", 404, "", "document_missing_exception"},
      {{action("delete", "m2", {{"if_seq_no", 0}, {"if_primary_term", 1}})}, "delete", 409, "",
       "version_conflict_engine_exception"},
      {{action("delete", "m2", {{"if_seq_no", 1}, {"if_primary_term", 1}})}, "delete", 200, "deleted", ""},
      {{action("delete", "never")}, "delete", 404, "not_found", ""},
      {{{{"delete", {{"_index", "no-index"}, {"_id", "x"}}}}}, "delete", 404, "", "index_not_found_exception"},
  };
  std::vector<Json> operations;
  // The nine items flatten to 14 lines, five of two lines and four deletes of one, but the answer
  // has one entry per item.
  for (const auto& item : items) operations.insert(operations.end(), item.lines.begin(), item.lines.end());
  const ApiResponse response = es.bulk({.operations = operations, .refresh = "wait_for"});
  EXPECT_EQ(response.meta.status, 200);
  EXPECT_EQ(response.body["errors"], true);
  const Json& answers = response.body["items"];
  ASSERT_EQ(answers.size(), std::size(items));
  for (std::size_t i = 0; i < std::size(items); ++i) {
    SCOPED_TRACE(i);
    const auto& item = items[i];
    ASSERT_TRUE(answers[i].contains(item.action));
    const Json& answer = answers[i][item.action];
    EXPECT_EQ(answer["status"], item.status);
    // The first character of "" is the terminator, so such a row skips the check.
    if (*item.result) EXPECT_EQ(answer["result"], item.result);
    if (*item.error_type) {
      EXPECT_EQ(answer["error"]["type"], item.error_type);
    } else {
      EXPECT_FALSE(answer.contains("error"));
    }
  }
  EXPECT_EQ(server.stored("memories", "m3")->source, (Json{{"metadata", {{"role", "tool"}}}}));
  EXPECT_FALSE(server.stored("memories", "m2").has_value());
  // The expected order is that of the last write, not the first: new, then m1 replaced, then m3
  // updated.
  EXPECT_EQ(server.document_ids("memories"), (std::vector<std::string>{"new", "m1", "m3"}));
}

TEST_F(Bulk, OnlySuccessfulWritesAndNotFoundDeletesLeaveTheErrorsFlagDown) {
  // The delete of never answers 404 in its item, as in the test above, yet does not raise the
  // flag.
  const ApiResponse response =
      es.bulk({.operations = {action("delete", "m1"), action("delete", "never"), action("index", "m9"), {{"n", 1}}}});
  EXPECT_EQ(response.body["errors"], false);
}

TEST_F(Bulk, MalformedRequestsAreRefusedWhole) {
  // In order: an unknown action, an unknown key in the action line, an index without its document
  // line, a delete without an index, and an update without an id.
  const std::vector<Json> bad[] = {
      {{{"upsert", {{"_index", "memories"}, {"_id", "a"}}}}, {{"n", 1}}},
      {{{"index", {{"_index", "memories"}, {"_id", "a"}, {"colour", "red"}}}}, {{"n", 1}}},
      {action("index", "a")},
      {{{"delete", {{"_id", "m1"}}}}},
      {{{"update", {{"_index", "memories"}}}}, {{"doc", Json::object()}}},
  };
  for (const auto& operations : bad) {
    SCOPED_TRACE(Json(operations).dump());
    EXPECT_THROW(es.bulk({.operations = operations}), BadRequestError);
  }
  EXPECT_EQ(server.document_ids("memories"), (std::vector<std::string>{"m1", "m2", "m3"}));
}

TEST_F(Bulk, MgetReadsEachIdInRequestOrder) {
  const ApiResponse response = es.mget({.index = "memories", .ids = {"m2", "nope", "m1"}, .source_includes = {"metadata"}});
  const Json& docs = response.body["docs"];
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0], (Json{{"_index", "memories"}, {"_id", "m2"}, {"_version", 1}, {"_seq_no", 1},
                           {"_primary_term", 1}, {"found", true}, {"_source", {{"metadata", {{"role", "assistant"}}}}}}));
  EXPECT_EQ(docs[1], (Json{{"_index", "memories"}, {"_id", "nope"}, {"found", false}}));
  EXPECT_EQ(docs[2]["_seq_no"], 0);
  EXPECT_THROW(es.mget({.index = "memories", .ids = {}}), BadRequestError);
  // A missing index is reported inside the entry of each id and does not throw, whereas the empty
  // id list above fails the whole request.
  const ApiResponse other = es.mget({.index = "missing", .ids = {"a"}});
  EXPECT_EQ(other.body["docs"][0]["error"]["type"], "index_not_found_exception");
}

}  // namespace
}  // namespace elasticsearch::testing
