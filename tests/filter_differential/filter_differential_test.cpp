// The engine's "memory" store and the Elasticsearch store, behind MemoryManager, must answer
// every metadata filter alike: the same rows for a listing, a search and each kind of delete,
// or the same refusal. A disagreement prints the tree and what each store answered. Every case
// runs with the Elasticsearch store on the stand-in and, as its "LiveElasticsearch" variant, on
// the cluster VESK_TEST_ELASTICSEARCH_URL names (skipped without it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "filter_differential/filter_differential_fixture.hpp"
#include "filter_differential/filter_differential_trees.hpp"
#include "host/json.hpp"
#include "support/elasticsearch_target.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::filter_differential {
namespace {

using test_support::ElasticsearchRoad;

constexpr int GENERATED_TREES = 300;
// Deletes (and the restore after each) cost several times a read: they take the first half.
constexpr int GENERATED_TREES_FOR_DELETES = 150;

std::string tree_text(const TreeCase& tree) {
  std::string text;
  if (tree.metadata) text += "metadata=" + tree.metadata->dump();
  if (tree.keywords) text += " keywords=" + tree.keywords->dump();
  if (text.size() > 400) text = text.substr(0, 400) + "...";
  return text.empty() ? "no metadata" : text;
}

using Operation = Outcome (TwoStores::*)(Store, const std::string&, std::optional<Json>);

struct NamedOperation {
  const char* name;
  const char* case_name;
  Operation run;
  bool destructive;
};

// Printed as the operation's name.
void PrintTo(const NamedOperation& operation, std::ostream* os) { *os << operation.name; }

constexpr NamedOperation LIST{"list", "List", &TwoStores::list, false};
constexpr NamedOperation SEARCH{"search", "Search", &TwoStores::search, false};
constexpr NamedOperation DELETE_BY_SCOPE{"delete by scope", "DeleteByScope", &TwoStores::delete_by_scope, true};
constexpr NamedOperation DELETE_BY_IDS{"delete by ids", "DeleteByIds", &TwoStores::delete_by_ids, true};
constexpr NamedOperation DELETE_BY_QUERY{"delete by query", "DeleteByQuery", &TwoStores::delete_by_query, true};
constexpr NamedOperation OPERATIONS[] = {LIST, SEARCH, DELETE_BY_SCOPE, DELETE_BY_IDS, DELETE_BY_QUERY};

// The stores of every test in a suite: started and loaded once for each road its tests take.
class FilterDifferential : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    stores = nullptr;
    started.clear();
  }

  // For SetUp: the test's stores are the suite's on `road`, started on first use; a road that
  // cannot run skips the test with its reason.
  static void use_road(ElasticsearchRoad road) {
    std::unique_ptr<TwoStores>& on_road = started[road];
    if (!on_road) on_road = std::make_unique<TwoStores>(road);
    if (const auto why = on_road->unavailable()) GTEST_SKIP() << *why;
    stores = on_road.get();
  }

  // Runs one operation on both stores for `owner` and reports a disagreement; puts deleted
  // rows back. Returns the memory store's outcome.
  static Outcome compare(const NamedOperation& operation, const std::string& owner, const TreeCase& tree) {
    const Outcome on_memory = (stores->*operation.run)(Store::memory, owner, tree.metadata);
    const Outcome on_elasticsearch = (stores->*operation.run)(Store::elasticsearch, owner, tree.metadata);
    if (operation.destructive) {
      if (!on_memory.ids.empty() || !on_memory.complaints.empty()) stores->restore(Store::memory);
      if (!on_elasticsearch.ids.empty() || !on_elasticsearch.complaints.empty()) stores->restore(Store::elasticsearch);
    }
    report(operation.name, owner, tree, on_memory, on_elasticsearch);
    return on_memory;
  }

  static void compare_listing(const std::string& owner, const TreeCase& tree) {
    const Outcome on_memory = stores->list_with_keywords(Store::memory, owner, tree.metadata, tree.keywords);
    const Outcome on_elasticsearch = stores->list_with_keywords(Store::elasticsearch, owner, tree.metadata, tree.keywords);
    report("list", owner, tree, on_memory, on_elasticsearch);
  }

  static void report(const char* operation, const std::string& owner, const TreeCase& tree, const Outcome& on_memory,
                     const Outcome& on_elasticsearch) {
    const std::string problems = disagreement(on_memory, on_elasticsearch, stores->rows_of(owner));
    if (!problems.empty()) {
      ADD_FAILURE() << tree.name << ": " << operation << " for " << owner << " with " << tree_text(tree) << problems;
    }
  }

  // Every operation for both owners. Deletes by scope and by ids with the same filter must
  // remove the same rows (on the memory store here; the other store is held to it above).
  static void compare_everywhere(const TreeCase& tree) {
    for (const std::string& owner : OWNERS) {
      compare_listing(owner, tree);
      // Keywords belong to listings alone.
      if (tree.keywords) continue;
      compare(SEARCH, owner, tree);
      const Outcome by_scope = compare(DELETE_BY_SCOPE, owner, tree);
      const Outcome by_ids = compare(DELETE_BY_IDS, owner, tree);
      EXPECT_EQ(by_scope.ids, by_ids.ids)
          << tree.name << ": delete by scope and delete by ids for " << owner << " with " << tree_text(tree);
      compare(DELETE_BY_QUERY, owner, tree);
    }
  }

  static TwoStores* stores;
  static std::map<ElasticsearchRoad, std::unique_ptr<TwoStores>> started;
};

TwoStores* FilterDifferential::stores = nullptr;
std::map<ElasticsearchRoad, std::unique_ptr<TwoStores>> FilterDifferential::started;

// A suite's cases on one road: its stand-in instance keeps the cases' names, the live one is
// named "LiveElasticsearch".
template <class Case>
auto on_road(const std::vector<Case>& cases, ElasticsearchRoad road) {
  return ::testing::Combine(::testing::ValuesIn(cases), ::testing::Values(road));
}

// ---- Named trees: one case each ---------------------------------------------------------------

class NamedTree : public FilterDifferential,
                  public ::testing::WithParamInterface<std::tuple<TreeCase, ElasticsearchRoad>> {
 protected:
  void SetUp() override { use_road(std::get<1>(GetParam())); }
};

TEST_P(NamedTree, BothStoresSelectTheSameRowsOrBothRefuse) { compare_everywhere(std::get<0>(GetParam())); }

std::string named_tree_name(const ::testing::TestParamInfo<NamedTree::ParamType>& info) {
  return std::get<0>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(FilterDifferential, NamedTree, on_road(named_trees(), ElasticsearchRoad::stand_in),
                         named_tree_name);
INSTANTIATE_TEST_SUITE_P(LiveElasticsearch, NamedTree, on_road(named_trees(), ElasticsearchRoad::live),
                         named_tree_name);

// ---- Generated trees: one case per operation -------------------------------------------------

class GeneratedTrees : public FilterDifferential,
                       public ::testing::WithParamInterface<std::tuple<NamedOperation, ElasticsearchRoad>> {
 protected:
  void SetUp() override { use_road(std::get<1>(GetParam())); }
};

TEST_P(GeneratedTrees, BothStoresSelectTheSameRowsOrBothRefuse) {
  const NamedOperation& operation = std::get<0>(GetParam());
  for (const TreeCase& tree :
       generated_trees(operation.destructive ? GENERATED_TREES_FOR_DELETES : GENERATED_TREES)) {
    // Deletes for one owner: the other's rows are the ones that must stay.
    for (const std::string& owner : operation.destructive ? std::vector<std::string>{"alice"} : OWNERS) {
      compare(operation, owner, tree);
    }
  }
}

std::string generated_trees_name(const ::testing::TestParamInfo<GeneratedTrees::ParamType>& info) {
  return std::get<0>(info.param).case_name;
}

const std::vector<NamedOperation> EVERY_OPERATION(std::begin(OPERATIONS), std::end(OPERATIONS));

INSTANTIATE_TEST_SUITE_P(FilterDifferential, GeneratedTrees, on_road(EVERY_OPERATION, ElasticsearchRoad::stand_in),
                         generated_trees_name);
INSTANTIATE_TEST_SUITE_P(LiveElasticsearch, GeneratedTrees, on_road(EVERY_OPERATION, ElasticsearchRoad::live),
                         generated_trees_name);

// ---- The self-hosted memory service -----------------------------------------------------------
//
// The self-hosted road reads the same filters against the stand-in server: its search is sent
// what the server's grammar expresses, and the library applies the rest ("keywords", "$or",
// keys the server would read elsewhere) and checks what the server may read more widely; it
// applies the whole filter to every listing, so a narrowed delete, which lists its targets,
// deletes what the same filter lists. Each answers the rows the embedded store answers, but for
// a search the server narrows by its own rules (server_reads_by_own_rules).

// Whether `tree` reaches a condition the self-hosted server, which applies what it is sent, reads
// by rules of its own on the seed rows (a memory service reads the filter: the README says so of
// every service): a key holding lists ("tags": the engine matches a list when one of its items
// does, the server compares the whole list), or a whole number past 2^53 (the engine compares
// numbers as doubles, the server exactly). A search answers some of the rows the embedded store
// answers there, never another: what the server may read more widely is checked by the library.
bool server_reads_by_own_rules(const Json& tree) {
  constexpr double EXACT_DOUBLES = 9007199254740992.0;  // 2^53
  std::vector<const Json*> pending{&tree};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (node->is_number_integer() && std::abs(node->get<double>()) > EXACT_DOUBLES) return true;
    if (node->is_object() && node->contains("tags")) return true;
    if (node->is_structured())
      for (const Json& item : *node) pending.push_back(&item);
  }
  return false;
}

class SelfHostedRoad : public FilterDifferential {
 protected:
  void SetUp() override {
    use_road(ElasticsearchRoad::stand_in);
    stores->open_self_hosted();
  }

  // Reports where the self-hosted road's outcome differs from the embedded store's: the rows,
  // or the error raised. Lines logged may differ (the engine names a condition no row's kind
  // meets; the memory service's reader does not).
  static void report_self_hosted(const char* operation, const std::string& owner, const TreeCase& tree,
                                 const Outcome& on_memory, const Outcome& on_self_hosted, bool some_of = false) {
    std::string problems;
    for (const std::string& id : on_self_hosted.ids) {
      if (!stores->rows_of(owner).contains(id)) problems += "\n    self-hosted reached another owner's row " + id;
    }
    const bool rows_agree = some_of ? std::includes(on_memory.ids.begin(), on_memory.ids.end(),
                                                    on_self_hosted.ids.begin(), on_self_hosted.ids.end())
                                    : on_memory.ids == on_self_hosted.ids;
    if (!rows_agree || on_memory.error != on_self_hosted.error) {
      problems += "\n    memory:      " + describe(on_memory) + "\n    self-hosted: " + describe(on_self_hosted);
    }
    if (!problems.empty()) {
      ADD_FAILURE() << tree.name << ": " << operation << " for " << owner << " with " << tree_text(tree) << problems;
    }
  }

  static void compare_listing_and_search(const std::string& owner, const TreeCase& tree) {
    report_self_hosted("list", owner, tree,
                       stores->list_with_keywords(Store::memory, owner, tree.metadata, tree.keywords),
                       stores->list_with_keywords(Store::self_hosted, owner, tree.metadata, tree.keywords));
    if (tree.keywords) return;  // keywords belong to listings alone
    report_self_hosted("search", owner, tree, stores->search(Store::memory, owner, tree.metadata),
                       stores->search(Store::self_hosted, owner, tree.metadata),
                       tree.metadata && server_reads_by_own_rules(*tree.metadata));
  }
};

class SelfHostedNamedTree : public SelfHostedRoad, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(SelfHostedNamedTree, ListsAndFindsWhatTheEmbeddedStoreDoes) {
  for (const std::string& owner : OWNERS) compare_listing_and_search(owner, GetParam());
}

INSTANTIATE_TEST_SUITE_P(FilterDifferential, SelfHostedNamedTree, ::testing::ValuesIn(named_trees()),
                         [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

TEST_F(SelfHostedRoad, GeneratedTreesListAndFindWhatTheEmbeddedStoreDoes) {
  for (const TreeCase& tree : generated_trees(GENERATED_TREES)) {
    for (const std::string& owner : OWNERS) compare_listing_and_search(owner, tree);
  }
}

// A delete narrowed by a filter removes, on the self-hosted road, exactly the rows the embedded
// store's same delete removes, which are the rows the filter lists there: for groups, the
// "keywords" match and each operator, and nothing of the other owner.
TEST_F(SelfHostedRoad, ANarrowedDeleteDeletesWhatTheEmbeddedStoreDeletes) {
  const Json words = Json::array({"coffee", "diary"});
  const std::vector<TreeCase> filters = {
      {"or", Json{{"OR", Json::array({Json{{"topic", "Drinks"}}, Json{{"topic", "drinks"}}})}}},
      {"and", Json{{"AND", Json::array({Json{{"flag", true}}, Json{{"n", {{"gte", 1}}}}})}}},
      {"not", Json{{"NOT", Json::array({Json{{"label", {{"icontains", "court"}}}}})}}},
      {"$or and $not",
       Json{{"$or", Json::array({Json{{"n", 1}}, Json{{"n", 42}}})}, {"$not", Json::array({Json{{"flag", true}}})}}},
      {"nested groups",
       Json{{"AND", Json::array({Json{{"OR", Json::array({Json{{"topic", "Drinks"}}, Json{{"n", {{"gte", 42}}}}})}},
                                 Json{{"NOT", Json::array({Json{{"flag", false}}})}}})}}},
      {"or of identities", Json{{"OR", Json::array({Json{{"user_id", "alice"}}, Json{{"user_id", "bob"}}})}}},
      {"keywords icontains", Json{{"keywords", {{"icontains", "COFFEE"}}}}},
      {"keywords in", Json{{"keywords", {{"in", words}}}}},
      {"keywords nin", Json{{"keywords", {{"nin", words}}}}},
      {"keywords in a group", Json{{"OR", Json::array({Json{{"keywords", {{"contains", "tea"}}}}, Json{{"n", 2}}})}}},
      {"value", Json{{"topic", "Drinks"}}},
      {"list of values", Json{{"label", Json::array({"Food", "food court"})}}},
      {"eq", Json{{"tags", {{"eq", "coffee"}}}}},
      {"ne", Json{{"flag", {{"ne", true}}}}},
      {"gt", Json{{"n", {{"gt", 1}}}}},
      {"gte", Json{{"when", {{"gte", "2026-01-01T09:00:00-01:00"}}}}},
      {"lt", Json{{"score", {{"lt", 0.5}}}}},
      {"lte", Json{{"topic", {{"lte", "Drinks"}}}}},
      {"in", Json{{"n", {{"in", Json::array({2, 42})}}}}},
      {"nin", Json{{"tags", {{"nin", Json::array({"tea"})}}}}},
      {"contains", Json{{"data", {{"contains", "?"}}}}},
      {"icontains", Json{{"word", {{"icontains", "SS"}}}}},
      {"null", Json{{"note", nullptr}}},
      {"identity ne", Json{{"user_id", {{"ne", "alice"}}}}},
      {"time window", Json{{"start_time", "2026-02-02"}, {"end_time", "2026-02-04"}}},
      {"refused operator", Json{{"category", {{"regex", "work"}}}}},
  };
  const std::string owner = "alice";
  for (const TreeCase& tree : filters) {
    SCOPED_TRACE(tree.name);
    // A delete reaches both scopes of the owner; a listing reaches them when asked to.
    const Outcome listed = stores->list_page(Store::self_hosted, {.user_id = owner,
                                                                  .agent_id = AGENT,
                                                                  .scopes = clients::BOTH_SCOPES_SET,
                                                                  .metadata = tree.metadata,
                                                                  .page_size = 1000});
    const Outcome on_memory = stores->delete_by_scope(Store::memory, owner, tree.metadata);
    const Outcome on_self_hosted = stores->delete_by_scope(Store::self_hosted, owner, tree.metadata);
    report_self_hosted("delete by scope", owner, tree, on_memory, on_self_hosted);
    EXPECT_EQ(on_self_hosted.ids, listed.ids) << "a delete removes what the same filter lists";
    std::set<std::string> left = stores->all_ids();
    for (const std::string& id : on_self_hosted.ids) left.erase(id);
    EXPECT_EQ(stores->restore(Store::self_hosted), left) << "the server holds every row it did not answer deleted";
    stores->restore(Store::memory);
  }
}

// ---- Single behaviours -------------------------------------------------------------------------

class SingleBehaviour : public FilterDifferential, public ::testing::WithParamInterface<ElasticsearchRoad> {
 protected:
  void SetUp() override { use_road(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(FilterDifferential, SingleBehaviour, ::testing::ValuesIn(test_support::ELASTICSEARCH_ROADS),
                         [](const ::testing::TestParamInfo<ElasticsearchRoad>& info) {
                           return std::string(test_support::road_name(info.param));
                         });

// A delete refused for its filter removes nothing: not the owner's memories, not anyone's.
TEST_P(SingleBehaviour, RefusedScopedDeleteLeavesEveryMemoryInPlace) {
  const std::vector<TreeCase> refused = {
      {"unknown operator", Json{{"category", {{"regex", "work"}}}}},
      {"empty OR", Json{{"OR", Json::array()}}},
      {"in without a list", Json{{"topic", {{"in", "Drinks"}}}}},
      {"too deep", deep_or_not_tree(3000)},
      {"metadata text", Json("topic")},
      {"unreadable time", Json{{"start_time", "yesterday"}}},
  };
  for (const TreeCase& tree : refused) {
    for (Store store : {Store::memory, Store::elasticsearch}) {
      SCOPED_TRACE(std::string(name_of(store)) + ", " + tree.name);
      const Outcome outcome = stores->delete_by_scope(store, "alice", tree.metadata);
      EXPECT_TRUE(outcome.ids.empty());
      // Told in the log, or raised to the caller (metadata that is no mapping).
      EXPECT_TRUE(!outcome.complaints.empty() || outcome.error) << "a refusal is reported";
      EXPECT_EQ(stores->stored_ids(store), stores->all_ids());
      stores->restore(store);
    }
  }
}

TEST_P(SingleBehaviour, KeywordListListsTheRowsHoldingAnyOfTheWords) {
  for (Store store : {Store::memory, Store::elasticsearch}) {
    SCOPED_TRACE(name_of(store));
    const Outcome outcome =
        stores->list_with_keywords(store, "alice", std::nullopt, Json::array({"COFFEE", "diary", "  "}));
    EXPECT_EQ(outcome.ids, (std::set<std::string>{"alice-1", "alice-5"}));
    EXPECT_TRUE(outcome.complaints.empty());
  }
}

// Whoever asks, only that owner's memories change.
TEST_P(SingleBehaviour, UpdateReachesTheSameRowsOnBothStores) {
  for (const std::string& owner : OWNERS) {
    for (const SeedRow& row : stores->rows()) {
      const Outcome on_memory = stores->update(Store::memory, owner, row.id);
      const Outcome on_elasticsearch = stores->update(Store::elasticsearch, owner, row.id);
      EXPECT_EQ(disagreement(on_memory, on_elasticsearch, stores->rows_of(owner)), "") << owner << " updates " << row.id;
      EXPECT_EQ(on_memory.ids.size(), row.owner == owner ? 1u : 0u) << owner << " updates " << row.id;
    }
  }
  stores->restore();
}

// A metadata argument that is not a mapping is refused alike by every read and every delete,
// on both stores: the caller's input error, raised before anything is read, and no line.
TEST_P(SingleBehaviour, MetadataThatIsNotAMappingIsRefusedBySearchListAndDelete) {
  const Json refused[] = {Json("topic"), Json(7), Json::array({Json{{"topic", "Drinks"}}}), Json(true)};
  for (const Json& metadata : refused) {
    for (Store store : {Store::memory, Store::elasticsearch}) {
      SCOPED_TRACE(std::string(name_of(store)) + ", metadata " + metadata.dump());
      const Outcome searched = stores->search(store, "alice", metadata);
      const Outcome listed = stores->list(store, "alice", metadata);
      const Outcome deleted = stores->delete_by_scope(store, "alice", metadata);
      for (const Outcome* outcome : {&searched, &listed, &deleted})
        EXPECT_EQ(*outcome, (Outcome{.error = "MemoryInputError"})) << describe(*outcome);
      EXPECT_EQ(stores->stored_ids(store), stores->all_ids());
    }
  }
}

// Metadata keys Elasticsearch refuses, or reads as another shape than written: an add or an
// update naming one is refused alike on both stores, naming the key, and nothing stored changes.
TEST_P(SingleBehaviour, KeysNamingNoPathAreRefusedAlikeAndNothingChanges) {
  const Json refused[] = {
      Json{{"", "x"}},          Json{{"..", "x"}},     Json{{".lead", "x"}},           Json{{"trail.", "x"}},
      Json{{"a..b", "x"}},      Json{{"a. .b", "x"}},  Json{{"a", 1}, {"a.b", 2}},     Json{{"a.b", 2}, {"a", 1}},
      Json{{"a", {{"b", 1}}}, {"a.b", 2}},
  };
  for (const Json& metadata : refused) {
    for (Store store : {Store::memory, Store::elasticsearch}) {
      SCOPED_TRACE(std::string(name_of(store)) + ", metadata " + metadata.dump());
      std::string added_error, updated_error;
      try {
        stores->run(stores->manager(store).add({.user_id = "alice",
                                                .agent_id = AGENT,
                                                .messages = std::vector<vesk_inference::Message>{
                                                    vesk_inference::Message::user("alice likes tea")},
                                                .metadata = metadata,
                                                .infer = false}));
      } catch (const MemoryInputError& e) {
        added_error = e.message();
      }
      try {
        stores->run(stores->manager(store).update(
            {.memory_id = "alice-0", .new_content = "changed", .metadata = metadata, .user_id = "alice",
             .agent_id = AGENT}));
      } catch (const MemoryInputError& e) {
        updated_error = e.message();
      }
      EXPECT_EQ(added_error.rfind("metadata key '", 0), 0u) << added_error;
      EXPECT_NE(added_error.find("' cannot be stored: "), std::string::npos) << added_error;
      EXPECT_EQ(updated_error, added_error);
      EXPECT_EQ(stores->stored_ids(store), stores->all_ids());
      EXPECT_EQ(stores->list(store, "alice", std::nullopt), stores->list(Store::memory, "alice", std::nullopt));
    }
  }
  // The rows as seeded: nothing was changed by the refused update.
  for (Store store : {Store::memory, Store::elasticsearch}) {
    EXPECT_EQ(*stores->vector_store(store).get("alice-0")->payload, stores->rows().at(0).payload) << name_of(store);
  }
}

// Metadata with more keys than the index may map (index.mapping.total_fields.limit, 1000 fields;
// each text key takes three): Elasticsearch refuses the memory. The add says so (its failure line
// names the limit), nothing of the memory is stored, and every stored memory stays as it was.
TEST_P(SingleBehaviour, AMemoryPastTheFieldLimitIsRefusedAndNothingChanges) {
  Json wide = Json::object();
  for (int i = 0; i < 400; ++i) wide["field_" + std::to_string(i)] = "text";
  test_support::LogCapture logs;
  const Outcome added = stores->observe_add(Store::elasticsearch, "alice", wide);
  EXPECT_TRUE(added.ids.empty()) << describe(added);
  EXPECT_EQ(added.complaints,
            (std::vector<std::string>{
                "[add] Mem0 SDK add failed for scope=USER (ValueError): the scope is skipped, the others still run",
                "memory_operation_failure_cause operation=memory.add error_type=ValueError"}))
      << describe(added);
  // The limit is named in the cause line; Elasticsearch's own reason goes to debug only.
  std::vector<std::string> naming_the_limit;
  for (const std::string& line : logs.texts(vesk_core::LogLevel::warning))
    if (line.starts_with("memory_operation_failure_cause operation=memory.add ")) naming_the_limit.push_back(line);
  ASSERT_EQ(naming_the_limit.size(), 1u);
  EXPECT_NE(naming_the_limit[0].find(" cause=Elasticsearch refused a memory in index '"), std::string::npos)
      << naming_the_limit[0];
  EXPECT_NE(naming_the_limit[0].find("would add fields past the index's limit (index.mapping.total_fields.limit); use "
                                     "fewer distinct metadata keys"),
            std::string::npos)
      << naming_the_limit[0];
  EXPECT_EQ(naming_the_limit[0].find("Limit of total fields"), std::string::npos) << naming_the_limit[0];
  EXPECT_EQ(stores->stored_ids(Store::elasticsearch), stores->all_ids());
  EXPECT_EQ(stores->list(Store::elasticsearch, "alice", std::nullopt), stores->list(Store::memory, "alice", std::nullopt));
}

}  // namespace
}  // namespace vesk_memory::filter_differential
