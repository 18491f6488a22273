// The stand-in against the Elasticsearch reference (8.x): a boolean field, such as the one a
// dynamic mapping gives a key whose first value was a JSON boolean. It takes true and false and
// the texts "true", "false" and "" (read as false), each indexed as that boolean; any other value
// (another text, a number, any other spelling) fails the whole document.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "standin_fixture.hpp"

namespace elasticsearch::testing {
namespace {

constexpr const char* BOOLEAN_FIELD_PAGE =
    "https://www.elastic.co/guide/en/elasticsearch/reference/8.17/boolean.html";

struct BooleanFieldValue {
  Json value;
  // The boolean the field indexes the value as; null when the field refuses it.
  Json read_as;
};

const BooleanFieldValue BOOLEAN_FIELD_VALUES[] = {
    {true, true},
    {false, false},
    {"true", true},
    {"false", false},
    {"", false},
    {Json::array({"true", false}), Json::array({true, false})},
    {"TRUE", nullptr},
    {"True", nullptr},
    {"yes", nullptr},
    {"on", nullptr},
    {"1", nullptr},
    {"0", nullptr},
    {" true", nullptr},
    {1, nullptr},
    {0, nullptr},
    {0.0, nullptr},
    {Json::array({true, "no"}), nullptr},
};

std::vector<std::string> boolean_hits(const Elasticsearch& es, const Json& operand) {
  std::vector<std::string> out;
  const Json body = {{"query", {{"term", {{"flag", operand}}}}}, {"size", 100}};
  const Json answer = es.search({.index = "flags", .body = body}).body;
  for (const Json& hit : answer["hits"]["hits"]) {
    out.push_back(hit["_id"].get<std::string>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StandInFidelityBoolean, TheFieldTakesTheReferencesValuesAndRefusesTheRest) {
  SCOPED_TRACE(BOOLEAN_FIELD_PAGE);
  test_support::ElasticsearchServer server;
  Elasticsearch es{{.hosts = {server.base_url()}}};
  // A dynamic mapping: the first value, a JSON boolean, makes the field a boolean.
  es.index({.index = "flags", .id = "first", .document = {{"flag", true}}, .refresh = "true"});
  ASSERT_EQ(es.indices().get_mapping({.index = "flags"}).body["flags"]["mappings"]["properties"]["flag"],
            (Json{{"type", "boolean"}}));
  for (const BooleanFieldValue& c : BOOLEAN_FIELD_VALUES) {
    SCOPED_TRACE(c.value.dump());
    const std::string id = "v" + c.value.dump();
    try {
      es.index({.index = "flags", .id = id, .document = {{"flag", c.value}}, .refresh = "true"});
      EXPECT_FALSE(c.read_as.is_null()) << "the field took a value the reference refuses";
    } catch (const BadRequestError& e) {
      EXPECT_TRUE(c.read_as.is_null()) << e.body().dump();
      EXPECT_EQ(e.status_code(), 400);
      EXPECT_EQ(e.body()["error"]["type"], "document_parsing_exception");
      EXPECT_NE(e.body()["error"]["reason"].get<std::string>().find("failed to parse field [flag] of type [boolean]"),
                std::string::npos)
          << e.body().dump();
      EXPECT_EQ(e.body()["error"]["root_cause"][0]["type"], "document_parsing_exception");
      EXPECT_THROW(es.get({.index = "flags", .id = id}), NotFoundError) << "nothing of the document is stored";
      continue;
    }
    for (const bool operand : {true, false}) {
      const bool expected = c.read_as.is_array()
                                ? std::find(c.read_as.begin(), c.read_as.end(), Json(operand)) != c.read_as.end()
                                : c.read_as == operand;
      const std::vector<std::string> hits = boolean_hits(es, operand);
      EXPECT_EQ(std::find(hits.begin(), hits.end(), id) != hits.end(), expected) << "term " << operand;
    }
    es.delete_({.index = "flags", .id = id, .refresh = "true"});
  }
}

}  // namespace
}  // namespace elasticsearch::testing
