// The stand-in's answers for moving data between indexes, as the Elasticsearch reference
// describes them:
//   - numeric fields hold what their type holds: whole-number types cut fractions, "float"
//     rounds to single precision and refuses what has no finite value
//     (https://www.elastic.co/guide/en/elasticsearch/reference/8.13/coerce.html,
//     https://www.elastic.co/guide/en/elasticsearch/reference/8.13/number.html);
//   - "_ignored" names the fields that left a value out, "_index" the document's index, both
//     answering term and terms queries
//     (https://www.elastic.co/guide/en/elasticsearch/reference/8.13/mapping-ignored-field.html,
//     https://www.elastic.co/guide/en/elasticsearch/reference/8.13/mapping-index-field.html);
//   - POST /_aliases applies its actions together, every "remove_index" first, so an index can
//     give its name to an alias of another
//     (https://www.elastic.co/docs/api/elasticsearch/operation/operation-indices-update-aliases);
//   - PUT /<index>/_block/write makes every later write fail with 403 cluster_block_exception
//     (https://www.elastic.co/guide/en/elasticsearch/reference/8.13/index-modules-blocks.html).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "standin_fixture.hpp"

namespace elasticsearch::testing {
namespace {

std::set<std::string> ids_found_by(const ApiResponse& answer) {
  std::set<std::string> ids;
  for (const Json& hit : answer.body["hits"]["hits"]) ids.insert(hit["_id"].get<std::string>());
  return ids;
}

class IndexMoves : public StandInTest {
 protected:
  std::set<std::string> matching(const std::string& index, const Json& query) {
    return ids_found_by(es.search({.index = index, .body = {{"query", query}, {"size", 100}}}));
  }
};

TEST_F(IndexMoves, NumericFieldsHoldWhatTheirTypeHolds) {
  server.put_document("numbers", "whole", {{"n", 2}, {"x", 0.5}});  // n: long, x: float
  server.put_document("numbers", "cut", {{"n", 2.9}, {"x", 0.1}});
  struct Case {
    const char* name;
    Json query;
    std::set<std::string> ids;
  };
  const Case cases[] = {
      {"a fraction in a long field is indexed cut", {{"term", {{"n", 2}}}}, {"whole", "cut"}},
      {"nothing is indexed as the fraction", {{"range", {{"n", {{"gt", 2}}}}}}, {}},
      {"a float field holds the single-precision value", {{"range", {{"x", {{"gt", 0.1}}}}}}, {"whole", "cut"}},
  };
  for (const Case& c : cases) EXPECT_EQ(matching("numbers", c.query), c.ids) << c.name;
  EXPECT_EQ(server.stored("numbers", "cut")->source, (Json{{"n", 2.9}, {"x", 0.1}})) << "the source is kept";
  try {
    es.index({.index = "numbers", .id = "huge", .document = {{"x", 1e300}}});
    ADD_FAILURE() << "no error raised";
  } catch (const BadRequestError& e) {
    EXPECT_EQ(e.body()["error"]["type"], "document_parsing_exception") << e.body().dump();
  }
  EXPECT_FALSE(server.stored("numbers", "huge").has_value());
}

TEST_F(IndexMoves, IgnoredAndIndexAnswerTermQueries) {
  const std::string long_text(257, 'x');
  server.put_document("texts", "short", {{"m", {{"topic", "tea"}}}});
  server.put_document("texts", "long", {{"m", {{"topic", long_text}}}});
  server.put_document("texts", "mixed", {{"m", {{"topic", Json::array({"tea", long_text})}}}});
  server.put_document("other", "short", {{"m", {{"topic", "tea"}}}});
  struct Case {
    const char* name;
    std::string index;
    Json query;
    std::set<std::string> ids;
  };
  const Case cases[] = {
      {"a text longer than ignore_above is named", "texts", {{"term", {{"_ignored", "m.topic.keyword"}}}},
       {"long", "mixed"}},
      {"terms on _ignored", "texts", {{"terms", {{"_ignored", Json::array({"m.other", "m.topic.keyword"})}}}},
       {"long", "mixed"}},
      {"the keyword sub-field finds only what it holds", "texts", {{"term", {{"m.topic.keyword", long_text}}}}, {}},
      {"_index is the concrete index", "texts,other", {{"term", {{"_index", "other"}}}}, {"short"}},
      {"_index of another index matches nothing", "texts", {{"term", {{"_index", "other"}}}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(matching(c.index, c.query), c.ids) << c.name;
}

TEST_F(IndexMoves, AliasActionsApplyTogetherAndRemoveIndexFirst) {
  server.put_document("memories", "m1", {{"a", 1}});
  server.put_document("memories-2", "m1", {{"a", 2}});
  const auto swap = [&](const std::string& new_index) {
    return Json{{"actions", Json::array({{{"add", {{"index", new_index}, {"alias", "memories"}}}},
                                         {{"remove_index", {{"index", "memories"}}}}})}};
  };
  // An action that fails leaves every other undone.
  EXPECT_THROW(es.indices().update_aliases(swap("missing")), NotFoundError);
  EXPECT_TRUE(server.index_exists("memories"));
  EXPECT_THROW(es.indices().update_aliases({{"actions", Json::array({{{"add", {{"index", "memories-2"}, {"alias", "memories"}}}}})}}),
               BadRequestError)
      << "an alias cannot take the name of an index that stays";

  EXPECT_EQ(es.indices().update_aliases(swap("memories-2")).body["acknowledged"], true);
  EXPECT_EQ(es.get({.index = "memories", .id = "m1"}).body["_source"], (Json{{"a", 2}}));
  EXPECT_EQ(es.get({.index = "memories", .id = "m1"}).body["_index"], "memories-2");
  EXPECT_EQ(es.indices().get_mapping({.index = "memories"}).body.begin().key(), "memories-2");
  es.index({.index = "memories", .id = "m2", .document = {{"a", 3}}});
  EXPECT_TRUE(server.stored("memories-2", "m2").has_value()) << "writes through the alias reach the index";
  EXPECT_THROW(es.indices().update_aliases(swap("memories-2")), BadRequestError) << "remove_index of an alias";
}

TEST_F(IndexMoves, AWriteBlockRefusesEveryWriteAndKeepsReads) {
  server.put_document("memories", "m1", {{"a", 1}});
  const ApiResponse blocked = es.indices().add_write_block({.index = "memories"});
  EXPECT_EQ(blocked.body["indices"], (Json::array({{{"name", "memories"}, {"blocked", true}}})));
  const auto expect_blocked = [](const auto& write, const char* name) {
    try {
      write();
      ADD_FAILURE() << name << ": no error raised";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status_code(), 403) << name;
      EXPECT_EQ(e.body()["error"]["type"], "cluster_block_exception") << name;
    }
  };
  expect_blocked([&] { es.index({.index = "memories", .id = "m2", .document = {{"a", 2}}}); }, "index");
  expect_blocked([&] { es.update({.index = "memories", .id = "m1", .body = {{"doc", {{"a", 5}}}}}); }, "update");
  expect_blocked([&] { es.delete_({.index = "memories", .id = "m1"}); }, "delete");
  const ApiResponse bulk = es.bulk({.operations = {{{"delete", {{"_index", "memories"}, {"_id", "m1"}}}}}});
  EXPECT_EQ(bulk.body["items"][0]["delete"]["status"], 403);
  EXPECT_EQ(es.get({.index = "memories", .id = "m1"}).body["_source"], (Json{{"a", 1}}));
  EXPECT_EQ(es.indices().get({.index = "memories"}).body["memories"]["settings"]["index"]["blocks"]["write"], "true");

  // The block is a dynamic setting: a null resets it to its default, which lifts it (update
  // index settings API, "To revert a setting to the default value, use a null value").
  EXPECT_EQ(es.indices().put_settings({.index = "memories", .body = Json{{"index.blocks.write", nullptr}}}).body,
            (Json{{"acknowledged", true}}));
  EXPECT_FALSE(es.indices().get({.index = "memories"}).body["memories"]["settings"]["index"].contains("blocks"));
  es.index({.index = "memories", .id = "m2", .document = {{"a", 2}}});
  EXPECT_TRUE(server.stored("memories", "m2").has_value());
  // Every shape the API takes sets it: nested, and inside "settings".
  es.indices().put_settings({.index = "memories", .body = Json{{"settings", {{"index", {{"blocks", {{"write", true}}}}}}}}});
  expect_blocked([&] { es.index({.index = "memories", .id = "m3", .document = {{"a", 3}}}); }, "index after the setting");
  es.indices().put_settings({.index = "memories", .body = Json{{"blocks.write", false}}});
  es.index({.index = "memories", .id = "m3", .document = {{"a", 3}}});
  EXPECT_THROW(es.indices().put_settings({.index = "memories", .body = Json{{"index.number_of_shards", 2}}}), BadRequestError)
      << "a static setting on an open index";
  EXPECT_THROW(es.indices().put_settings({.index = "missing", .body = Json{{"index.blocks.write", true}}}), NotFoundError);
}

}  // namespace
}  // namespace elasticsearch::testing
