// A host upgrading with an Elasticsearch memory index of the earlier layout: every filter tree
// gives the rows the engine's "memory" store gives, or is refused (no rows, one failure line,
// nothing deleted); never other rows. On the stand-in and, as the "LiveElasticsearch" variant,
// on the cluster VESK_TEST_ELASTICSEARCH_URL names, whose own dynamic mapping then maps the keys.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "filter_differential/earlier_layout_fixture.hpp"
#include "filter_differential/filter_differential_fixture.hpp"
#include "filter_differential/filter_differential_trees.hpp"
#include "host/json.hpp"
#include "support/elasticsearch_target.hpp"

namespace vesk_memory::filter_differential {
namespace {

using test_support::ElasticsearchRoad;

constexpr int EARLIER_LAYOUT_READ_TREES = 150;
constexpr int EARLIER_LAYOUT_DELETE_TREES = 60;

// No rows, the operation's failure line and the line of its cause.
bool is_filter_refusal(const Outcome& outcome) {
  return outcome.ids.empty() && !outcome.error && outcome.complaints.size() == 2 &&
         outcome.complaints.front().ends_with("Failed with error_type=ValueError") &&
         outcome.complaints.back().starts_with("memory_operation_failure_cause ") &&
         outcome.complaints.back().ends_with("error_type=ValueError");
}

// The stores of the suite, started and loaded once for each road its tests take.
class EarlierLayoutIndex : public ::testing::TestWithParam<ElasticsearchRoad> {
 protected:
  static void TearDownTestSuite() {
    stores = nullptr;
    started.clear();
  }

  void SetUp() override {
    std::unique_ptr<TwoStores>& on_road = started[GetParam()];
    if (!on_road) on_road = std::make_unique<TwoStores>(GetParam(), lay_out_earlier_index, earlier_layout_rows());
    if (const auto why = on_road->unavailable()) GTEST_SKIP() << *why;
    stores = on_road.get();
  }

  // The Elasticsearch store's outcome is the engine's or a refusal; a refused delete removed
  // nothing. Returns whether it was refused (and the engine answered).
  static bool expect_exact_or_refused(const NamedOwnerOperation& operation, const std::string& owner,
                                      const TreeCase& tree) {
    const Outcome on_memory = (stores->*operation.run)(Store::memory, owner, tree.metadata);
    const Outcome on_elasticsearch = (stores->*operation.run)(Store::elasticsearch, owner, tree.metadata);
    const bool refused = on_memory != on_elasticsearch && is_filter_refusal(on_elasticsearch);
    if (operation.destructive) {
      if (!on_memory.ids.empty() || !on_memory.complaints.empty()) stores->restore(Store::memory);
      // A refusal carries complaints, so its rows are read here once: checked, then restored.
      if (!on_elasticsearch.ids.empty() || !on_elasticsearch.complaints.empty()) {
        const std::set<std::string> held = stores->restore(Store::elasticsearch);
        if (refused) {
          EXPECT_EQ(held, stores->all_ids()) << tree.name << ": a refused " << operation.name << " removed rows";
        }
      }
    }
    if (!refused) {
      const std::string problems = disagreement(on_memory, on_elasticsearch, stores->rows_of(owner));
      if (!problems.empty()) {
        ADD_FAILURE() << tree.name << ": " << operation.name << " for " << owner << " with "
                      << (tree.metadata ? tree.metadata->dump() : "no metadata") << problems;
      }
    }
    return refused;
  }

  static TwoStores* stores;
  static std::map<ElasticsearchRoad, std::unique_ptr<TwoStores>> started;
};

TwoStores* EarlierLayoutIndex::stores = nullptr;
std::map<ElasticsearchRoad, std::unique_ptr<TwoStores>> EarlierLayoutIndex::started;

INSTANTIATE_TEST_SUITE_P(Roads, EarlierLayoutIndex, ::testing::ValuesIn(test_support::ELASTICSEARCH_ROADS),
                         [](const ::testing::TestParamInfo<ElasticsearchRoad>& info) {
                           return std::string(test_support::road_name(info.param));
                         });

TEST_P(EarlierLayoutIndex, EveryTreeGivesTheEnginesRowsOrIsRefused) {
  for (const NamedOwnerOperation& operation : OWNER_OPERATIONS) {
    SCOPED_TRACE(operation.name);
    std::vector<TreeCase> trees = named_trees();
    for (TreeCase& tree : generated_trees(operation.destructive ? EARLIER_LAYOUT_DELETE_TREES
                                                                : EARLIER_LAYOUT_READ_TREES)) {
      trees.push_back(std::move(tree));
    }
    for (const TreeCase& tree : trees) {
      if (tree.keywords) continue;  // keywords belong to listings; below
      for (const std::string& owner : OWNERS) (void)expect_exact_or_refused(operation, owner, tree);
    }
  }
}

// What the earlier layout answers exactly is answered, not refused; what it cannot is refused.
TEST_P(EarlierLayoutIndex, AnswersWhatItsLayoutMakesExactAndRefusesTheRest) {
  struct Case {
    TreeCase tree;
    bool refused;
  };
  const Case cases[] = {
      // Texts matched whole, and substrings of keys holding no text longer than 256 characters.
      {{"memory text contains a glob character", Json{{"data", {{"contains", "*"}}}}}, false},
      {{"label range", Json{{"label", {{"gte", "F"}, {"lt", "f"}}}}}, false},
      {{"topic equals", Json{{"topic", "Drinks"}}}, false},
      {{"label not in", Json{{"label", {{"nin", Json::array({"Food Court"})}}}}}, false},
      {{"list item", Json{{"tags", "Food Court"}}}, false},
      {{"time window", Json{{"start_time", "2026-02-02"}, {"end_time", "2026-02-04"}}}, false},
      {{"date-like text range, through its date field", Json{{"when", {{"gte", "2026-01-01T09:00:00-01:00"}}}}}, false},

      // A key holding a text longer than 256 characters: substrings and ranges could miss it.
      {{"topic contains", Json{{"topic", {{"contains", "rink"}}}}}, true},
      {{"long text equals", Json{{"story", std::string(300, 'x') + " tail"}}}, true},
      // Whole numbers are cut and others rounded by long and float fields.
      {{"whole number", Json{{"n", 1}}}, true},
      {{"fraction", Json{{"score", {{"gt", 0.25}}}}}, true},
      // A date field keeps no text to compare texts with.
      {{"date-like text equals", Json{{"when", "2026-01-02T00:00:00Z"}}}, true},
      // No text is kept case-folded, and Elasticsearch folds ASCII letters only ("CAFÉ" is no
      // "café" to it): keyword searches and icontains wait for the migration.
      {{"keywords", std::nullopt, Json("tea")}, true},
      {{"keywords list", std::nullopt, Json::array({"COFFEE", "diary"})}, true},
      {{"keywords inside metadata", Json{{"keywords", {{"icontains", "COFFEE"}}}}}, true},
      {{"label icontains", Json{{"label", {{"icontains", "COURT"}}}}}, true},
      // A dotted key is a path that a mapping reaches too; a key of mappings is absent to the
      // engine where only dotted keys put it.
      {{"dotted key", Json{{"geo.city", "Zürich"}}}, true},
      {{"key of mappings is null", Json{{"geo", nullptr}}}, true},
      // [] leaves no value in a field, where the engine holds it: a null asks what the index
      // cannot tell.
      {{"null", Json{{"note", nullptr}}}, true},
      {{"empty list is a value", Json{{"tags", nullptr}}}, true},
      // A boolean field holds the texts "true", "false" and "" as booleans too, and this layout
      // keeps no copy of the texts to tell them apart.
      {{"boolean", Json{{"flag", true}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree.name);
    const Outcome on_memory = stores->list_with_keywords(Store::memory, "alice", c.tree.metadata, c.tree.keywords);
    const Outcome on_elasticsearch =
        stores->list_with_keywords(Store::elasticsearch, "alice", c.tree.metadata, c.tree.keywords);
    EXPECT_FALSE(on_memory.ids.empty()) << "the case selects rows on the engine";
    if (c.refused) {
      EXPECT_TRUE(is_filter_refusal(on_elasticsearch)) << describe(on_elasticsearch);
    } else {
      EXPECT_EQ(on_elasticsearch, on_memory);
    }
  }
}

// Keyword listings through the manager on an index of the earlier layout, its documents as the
// earlier version wrote them (no companions): plain short texts answer the engine's rows; a
// needle or a text in scope beyond ASCII, which Elasticsearch does not fold as the filters do,
// is refused naming the key.
TEST_P(EarlierLayoutIndex, KeywordListingsOfPlainTextsAnswerTheEnginesRows) {
  const std::string owner = "carol";
  const auto write = [&](const std::vector<std::pair<std::string, std::string>>& texts) {
    for (Store store : {Store::memory, Store::elasticsearch}) {
      std::vector<std::vector<float>> vectors;
      std::vector<Json> payloads;
      std::vector<std::string> ids;
      for (const auto& [id, text] : texts) {
        vectors.push_back(std::vector<float>(DIMS, 1.0f));
        payloads.push_back({{"data", text}, {"hash", id + "-hash"}, {"created_at", "2026-02-01T08:00:00+00:00"},
                            {"user_id", owner}, {"agent_id", AGENT}, {"role", "user"}, {"source", owner},
                            {"target", AGENT}});
        ids.push_back(id);
      }
      stores->vector_store(store).insert(vectors, payloads, ids);
    }
    rewrite_documents(stores->elasticsearch_target(),
                      stores->elasticsearch_target().index(test_support::ENGINE_ROAD_COLLECTION), [&](Json& source) {
                        if (source["metadata"].value("user_id", "") != owner) return;
                        source.erase("folded");
                        source.erase("keys");
                      });
  };
  write({{"carol-0", "carol likes green tea"}, {"carol-1", "carol drinks black COFFEE"}, {"carol-2", "Carol keeps a diary"}});

  struct Case {
    const char* name;
    Json keywords;
    std::size_t rows;  // on the engine
  };
  const Case answered[] = {
      {"one word", Json("tea"), 1},
      {"one word in capitals", Json("TEA"), 1},
      {"a word stored in capitals", Json("coffee"), 1},
      {"a list of words, any of them", Json::array({"COFFEE", "diary"}), 2},
      {"the owner's name", Json("carol"), 3},
      {"no such word", Json("chess"), 0},
  };
  for (const Case& c : answered) {
    SCOPED_TRACE(c.name);
    const Outcome on_memory = stores->list_with_keywords(Store::memory, owner, std::nullopt, c.keywords);
    EXPECT_EQ(on_memory.ids.size(), c.rows) << describe(on_memory);
    EXPECT_EQ(stores->list_with_keywords(Store::elasticsearch, owner, std::nullopt, c.keywords), on_memory);
  }

  // A needle beyond ASCII: refused, naming the key.
  const Outcome accented = stores->list_with_keywords(Store::elasticsearch, owner, std::nullopt, Json("café"));
  EXPECT_TRUE(is_filter_refusal(accented)) << describe(accented);
  // A text in scope beyond ASCII ("Straße" holds "strasse" to the filters): plain needles too.
  write({{"carol-3", "carol walks down the Straße"}});
  const Outcome beside_an_accent = stores->list_with_keywords(Store::elasticsearch, owner, std::nullopt, Json("tea"));
  EXPECT_TRUE(is_filter_refusal(beside_an_accent)) << describe(beside_an_accent);

  for (Store store : {Store::memory, Store::elasticsearch}) {
    for (const char* id : {"carol-0", "carol-1", "carol-2", "carol-3"}) stores->vector_store(store).delete_(id);
  }
}

// Refusing for a long text looks only at the rows the filter's owner equalities allow.
TEST_P(EarlierLayoutIndex, ALongTextOfAnotherOwnerDoesNotRefuseTheFilter) {
  // bob's diary row holds a topic of 300 characters; alice's is taken out for this test.
  ASSERT_EQ(stores->rows().at(5).id, "alice-5");
  for (Store store : {Store::memory, Store::elasticsearch}) stores->vector_store(store).delete_("alice-5");
  const Json tree = {{"topic", {{"contains", "rink"}}}};
  const Outcome on_memory = stores->list(Store::memory, "alice", tree);
  EXPECT_EQ(stores->list(Store::elasticsearch, "alice", tree), on_memory);
  EXPECT_TRUE(on_memory.ids.contains("alice-0") && on_memory.ids.contains("alice-1")) << describe(on_memory);
  EXPECT_TRUE(is_filter_refusal(stores->list(Store::elasticsearch, "bob", tree)));
  stores->restore();
}

}  // namespace
}  // namespace vesk_memory::filter_differential
