// ElasticsearchDB where Elasticsearch reads metadata otherwise than the engine does (dotted
// keys, case folding beyond ASCII, [] and null), and where the cluster refuses what it is sent
// (keys naming no path, the total fields limit, deep queries, kNN bounds): the store selects
// the engine's rows, or refuses with a clear error before anything is sent and nothing stored
// changes.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "vesk_memory/elasticsearch_db_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace elasticsearch_db_exactness_test {
namespace {

// Rows whose keys Elasticsearch reads as paths, texts that fold beyond ASCII, empty lists.
const std::vector<std::pair<std::string, Json>> EXACTNESS_ROWS = {
    {"flat", {{"user_id", "u1"}, {"a.b", 1}, {"word", "STRASSE"}, {"tags", Json::array()}, {"x.y.z", "deep"}}},
    {"nested", {{"user_id", "u1"}, {"a", {{"b", 1}}}, {"word", "Straße"}, {"tags", {"Café"}}}},
    {"sibling", {{"user_id", "u1"}, {"a", {{"c", 2}}}, {"word", "CAFÉ AU LAIT"}, {"x.y", {{"z", "other"}}}}},
    {"dotted-sibling", {{"user_id", "u1"}, {"a.c", 2}, {"word", "\xE2\x84\xAA" "elvin"}, {"tags", {"ſun", "ΣΟΦΙΑ"}}}},
    {"plain", {{"user_id", "u1"}, {"word", "plain ascii"}, {"tags", {"x"}}}},
};

class ElasticsearchDBExactnessTest : public ElasticsearchDBBothStoresTest {
 protected:
  ElasticsearchDBExactnessTest() : ElasticsearchDBBothStoresTest(EXACTNESS_ROWS, test_support::ElasticsearchRoad::stand_in) {}

  // The documents of the index, by id, as stored.
  std::map<std::string, Json> stored_sources() const {
    std::map<std::string, Json> out;
    for (const std::string& id : server.document_ids("memories")) out[id] = server.stored("memories", id)->source;
    return out;
  }

};

// Every operator on the dotted keys, the keys mapped as objects through them, texts folding
// beyond ASCII, and the empty list.
TEST_F(ElasticsearchDBExactnessTest, DottedKeysFoldedTextsAndEmptyListsSelectTheEnginesRows) {
  const std::vector<std::string> keys = {"a.b", "a", "a.c", "x.y.z", "x.y", "x", "word", "tags", "nothing.here"};
  const std::vector<Json> operands = {1, 2, "deep", "other", "ss", "SS", "straße", "café", "k", "K", "s", "σοφια",
                                      "ΣΟΦΙΑ", "x", nullptr};
  for (const std::string& key : keys) {
    for (const Json& operand : operands) {
      expect_same_selection({{key, operand}});
      for (const char* op : {"ne", "gte", "contains", "icontains"}) expect_same_selection({{key, {{op, operand}}}});
      expect_same_selection({{key, {{"in", {operand, "zz"}}}}});
      expect_same_selection({{key, {{"nin", {operand, nullptr}}}}});
    }
  }
  // Keyword searches fold the memory text the same way.
  expect_same_selection({{"keywords", {{"icontains", "STRASSE"}}}});
}

// The icontains of a text is asked of its folded copy, case-sensitively: Elasticsearch's own
// case-insensitive matching folds ASCII letters only.
TEST_F(ElasticsearchDBExactnessTest, IcontainsSearchesTheFoldedCopy) {
  server.clear_requests();
  EXPECT_EQ(id_set_of(store->list({.filters = {{"word", {{"icontains", "SS"}}}}})),
            (std::set<std::string>{"flat", "nested"}));
  EXPECT_EQ(only_search_body()["query"],
            Json({{"wildcard", {{"folded.word", {{"value", "*ss*"}, {"case_insensitive", false}}}}}}));
  EXPECT_EQ(server.stored("memories", "nested")->source["folded"]["word"], "strasse");
  // The keys the index maps itself (user_id) are not listed; "." says the document lists its
  // numbers and booleans, ".." the null items of its lists (it holds none).
  EXPECT_EQ(server.stored("memories", "nested")->source["keys"], Json({"a", "word", "tags", ".", ".."}));
}

// Keys Elasticsearch refuses, or would read as another shape: refused before anything is sent,
// naming the memory and the key, and nothing stored changes.
TEST_F(ElasticsearchDBExactnessTest, KeysNamingNoPathAreRefusedBeforeSending) {
  struct BadKeyRow {
    Json payload;
    const char* key;
  };
  const BadKeyRow rows[] = {
      {{{"", 1}}, ""},
      {{{"..", 1}}, ".."},
      {{{".lead", 1}}, ".lead"},
      {{{"trail.", 1}}, "trail."},
      {{{"a..b", 1}}, "a..b"},
      {{{"p", 1}, {"p.q", 2}}, "p.q"},
      {{{"p.q", 2}, {"p", 1}}, "p"},
      {{{"p", {{"q", 1}}}, {"p.q", 2}}, "p.q"},
  };
  const auto before = stored_sources();
  for (const BadKeyRow& row : rows) {
    SCOPED_TRACE(row.payload.dump());
    server.clear_requests();
    try {
      store->insert({{1.0f, 0.5f}, {1.0f, 0.5f}}, {{{"user_id", "u9"}}, row.payload}, {"fresh", "bad"});
      ADD_FAILURE() << "inserted";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(std::string(e.message()).rfind("Elasticsearch cannot store memory 'bad': metadata key '" +
                                                   std::string(row.key) + "' is ",
                                               0),
                0u)
          << e.message();
    }
    try {
      store->update("plain", std::nullopt, row.payload);
      ADD_FAILURE() << "updated";
    } catch (const host::ValueError& e) {
      EXPECT_NE(std::string(e.message()).find("metadata key '" + std::string(row.key) + "'"), std::string::npos);
    }
    EXPECT_EQ(apis(), std::vector<std::string>{}) << "nothing is sent";
    EXPECT_EQ(stored_sources(), before);
  }
}

// A document that would take the index past index.mapping.total_fields.limit is refused by the
// cluster; the caller is told which limit, and nothing of the document is stored.
TEST_F(ElasticsearchDBExactnessTest, TheFieldLimitIsNamedAndNothingIsStored) {
  auto limited = make_store({{"collection_name", "limited"},
                             {"vesk_index_settings",
                              Value::from_json({{"settings", {{"index", {{"mapping.total_fields.limit", 60}}}}}})}});
  limited->insert({{1.0f, 0.5f}}, {{{"user_id", "u1"}, {"topic", "kept"}}}, {"first"});
  const Json first = server.stored("limited", "first")->source;
  Json wide = {{"user_id", "u1"}};
  for (int i = 0; i < 30; ++i) wide["key" + std::to_string(i)] = "text";  // three fields a text key
  try {
    limited->insert({{1.0f, 0.5f}}, {wide}, {"wide"});
    ADD_FAILURE() << "stored";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(std::string(e.message()).rfind("Elasticsearch refused memory 'wide' in index 'limited': its metadata "
                                             "would add fields past the index's limit "
                                             "(index.mapping.total_fields.limit; Limit of total fields [60] has been "
                                             "exceeded); nothing of it was stored.",
                                             0),
              0u)
        << e.message();
  }
  EXPECT_FALSE(limited->get("wide"));
  EXPECT_EQ(server.stored("limited", "first")->source, first);
  // An update widening a stored memory the same way leaves it as it was.
  try {
    limited->update("first", std::nullopt, wide);
    ADD_FAILURE() << "updated";
  } catch (const host::ValueError& e) {
    EXPECT_NE(std::string(e.message()).find("Elasticsearch refused memory 'first'"), std::string::npos) << e.message();
  }
  EXPECT_EQ(server.stored("limited", "first")->source, first);
}

// Filters nest as deep as the engine takes them (64 levels); Elasticsearch parses 30. Nested
// forms that mean one bool are merged, so NOT(NOT(...)) chains and ANDs of ANDs fit; a filter
// that still nests too deep is refused before sending, naming its key.
TEST_F(ElasticsearchDBExactnessTest, DeepFiltersAreFlattenedExactlyOrRefusedBeforeSending) {
  const auto wrap = [](const char* logical, Json inner, int levels) {
    for (int i = 0; i < levels; ++i) inner = {{logical, Json::array({std::move(inner)})}};
    return inner;
  };
  const Json leaf = {{"word", {{"icontains", "ss"}}}};
  for (const int levels : {40, 41, 63}) {
    SCOPED_TRACE(levels);
    expect_same_selection(wrap("NOT", leaf, levels));
    expect_same_selection(wrap("AND", leaf, levels));
    expect_same_selection(wrap("OR", leaf, levels));
    expect_same_selection(wrap("NOT", {{"tags", nullptr}}, levels));
  }
  // AND of OR of AND ...: every level a bool of its own, past what Elasticsearch parses.
  Json alternating = {{"a.b", 1}};
  for (int i = 0; i < 40; ++i) {
    alternating = {{i % 2 == 0 ? "AND" : "OR", Json::array({std::move(alternating), {{"word", "x"}}})}};
  }
  server.clear_requests();
  try {
    store->list({.filters = alternating});
    ADD_FAILURE() << "sent";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(std::string(e.message()).rfind("Filter on 'a.b' nests too deep for Elasticsearch: its query would be ", 0),
              0u)
        << e.message();
    EXPECT_NE(std::string(e.message()).find("at most 29 are sent (indices.query.bool.max_nested_depth)"),
              std::string::npos)
        << e.message();
  }
  EXPECT_TRUE(server.requests("search").empty());
}

// A key read as a number before a reset holds texts after it: filters read the new mapping.
TEST_F(ElasticsearchDBExactnessTest, TheFieldCatalogFollowsAReset) {
  store->insert({{1.0f, 0.5f}}, {{{"user_id", "u1"}, {"n", 5}}}, {"numbered"});
  EXPECT_EQ(id_set_of(store->list({.filters = {{"n", 5}}})), (std::set<std::string>{"numbered"}));
  store->reset();
  store->insert({{1.0f, 0.5f}}, {{{"user_id", "u1"}, {"n", "abc"}}}, {"texted"});
  EXPECT_EQ(id_set_of(store->list({.filters = {{"n", "abc"}}})), (std::set<std::string>{"texted"}));
  EXPECT_EQ(id_set_of(store->list({.filters = {{"n", {{"icontains", "B"}}}}})),
            (std::set<std::string>{"texted"}));
}

}  // namespace
}  // namespace elasticsearch_db_exactness_test
}  // namespace vesk_memory::clients::testing
