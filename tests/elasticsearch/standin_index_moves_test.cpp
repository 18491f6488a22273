// The stand-in's answers for moving data between indexes, as the Elasticsearch reference
// describes them:
//   - numeric fields hold what their type holds: whole-number types cut fractions, "float"
//     rounds to single precision and refuses what has no finite value
//     (https://www.elastic.co/guide/en/elasticsearch/reference/8.13/coerce.html,
//     https://www.elastic.co/guide/en/elasticsearch/reference/8.13/number.html);
//   - "_ignored" names the fields that left a value out, "_index" the document's index, both
//     answering term and terms queries
//     (https://www.elastic.co/guide/en/elasticsearch/reference/8.13/mapping-ignored-field.html,
//     https://www.elastic.co/guide/en/elasticsearch/reference/8.13/mapping-index-field.html).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "standin_fixture.hpp"

namespace elasticsearch::testing {
namespace {

std::set<std::string> found_ids(const ApiResponse& answer) {
  std::set<std::string> ids;
  for (const Json& hit : answer.body["hits"]["hits"]) ids.insert(hit["_id"].get<std::string>());
  return ids;
}

class IndexMoves : public StandInTest {
 protected:
  std::set<std::string> matching(const std::string& index, const Json& query) {
    return found_ids(es.search({.index = index, .body = {{"query", query}, {"size", 100}}}));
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

}  // namespace
}  // namespace elasticsearch::testing
