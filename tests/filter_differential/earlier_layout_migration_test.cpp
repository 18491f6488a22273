// The online migration of an Elasticsearch memory index of the earlier layout, through its one
// call, from an index of that layout under the collection name and from the alias the previous
// version's migration left (onto an index without the companion fields): afterwards the
// Elasticsearch store answers every filter tree as the engine's "memory" store does; a run
// stopped at any step and started again loses, duplicates and resurrects nothing, also with
// memories written and deleted while it copies; two hosts never run it at once, and a run whose
// lease is lost between steps stops before the switch. On the stand-in and, as the
// "LiveElasticsearch" variants, on the cluster VESK_TEST_ELASTICSEARCH_URL names.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "filter_differential/earlier_layout_fixture.hpp"
#include "filter_differential/filter_differential_fixture.hpp"
#include "filter_differential/filter_differential_trees.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "support/elasticsearch_target.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_migration.hpp"
#include "vesk_memory/maintenance_contracts/errors.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"
#include "vesk_memory/memory_maintenance/store/index_migration.hpp"

namespace vesk_memory::clients {
inline void PrintTo(const IndexMigrationReport& report, std::ostream* os) {
  *os << "{copied " << report.copied << ", already_present " << report.already_present << ", total " << report.total
      << ", removed " << report.removed << "}";
}
}  // namespace vesk_memory::clients

namespace vesk_memory::filter_differential {
namespace {

using clients::IndexMigrationReport;
using clients::IndexMigrationStage;
using test_support::ElasticsearchRoad;

const std::string MIGRATED_NAME = std::string(test_support::ENGINE_ROAD_COLLECTION);
const std::string MIGRATED_TARGET = MIGRATED_NAME + std::string(clients::MIGRATED_INDEX_SUFFIX);
constexpr int MIGRATED_GENERATED_TREES = 150;

// Where a migration starts: what is behind the collection name, the index the documents are in,
// and the index the migration moves them to.
struct MigrationStart {
  const char* name;
  TwoStores::Prepare prepare;
  std::string source;
  std::string target;
  // Whether the stored documents are then written again without their companions.
  bool without_companions;
};

const MigrationStart MIGRATION_STARTS[] = {
    {"an index of the earlier layout", lay_out_earlier_index, MIGRATED_NAME, MIGRATED_TARGET, false},
    {"the alias the previous migration left", lay_out_previous_migration, MIGRATED_TARGET,
     MIGRATED_NAME + "-vesk-memory-layout-3", true},
};
// Their names in test names.
const char* const MIGRATION_START_NAMES[] = {"FromAnEarlierIndex", "FromThePreviousAlias"};

// Brings `stores`, just seeded, to `start`'s state.
void finish_migration_start(TwoStores& stores, const MigrationStart& start) {
  if (start.without_companions) drop_companions(stores.elasticsearch_target());
}

// Raised by a test's observer to stop a run where a crash would.
struct MigrationStopped : std::runtime_error {
  MigrationStopped() : std::runtime_error("stopped") {}
};

IndexMigrationReport run_migration(TwoStores& stores, clients::IndexMigrationObserver observer = {},
                                   std::size_t batch_size = clients::DEFAULT_MIGRATION_BATCH_SIZE) {
  return stores.run(memory_maintenance::migrate_memory_store_index(
      test_support::engine_road_config(stores.servers(), "elasticsearch"), std::move(observer), batch_size));
}

// What the Elasticsearch store's cluster holds, asked through the target's own client.

// Whether `name` is an index of its own, not an alias of another.
bool concrete_index_exists(const TwoStores& stores, const std::string& name) {
  const test_support::ElasticsearchTarget& target = stores.elasticsearch_target();
  try {
    return target.client().indices().get_alias({.index = target.index(name)}).body.contains(target.index(name));
  } catch (const elasticsearch::NotFoundError&) {
    return false;
  }
}

std::vector<std::string> migrated_document_ids(const TwoStores& stores, const std::string& index) {
  const test_support::ElasticsearchTarget& target = stores.elasticsearch_target();
  target.client().indices().refresh({.index = target.index(index)});
  const Json body = {{"size", 1000}, {"_source", false}, {"query", {{"match_all", Json::object()}}}};
  const Json answer = target.client().search({.index = target.index(index), .body = body}).body;
  std::vector<std::string> ids;
  for (const Json& hit : answer["hits"]["hits"]) ids.push_back(hit["_id"].get<std::string>());
  return ids;
}

Json migrated_metadata(const TwoStores& stores, const std::string& index, const std::string& id) {
  const test_support::ElasticsearchTarget& target = stores.elasticsearch_target();
  return target.client().get({.index = target.index(index), .id = id}).body["_source"]["metadata"];
}

class EarlierLayoutMigration : public ::testing::TestWithParam<ElasticsearchRoad> {
 protected:
  void SetUp() override {
    if (const auto why = test_support::ElasticsearchTarget::unavailable_on(GetParam())) GTEST_SKIP() << *why;
  }
};

INSTANTIATE_TEST_SUITE_P(Roads, EarlierLayoutMigration, ::testing::ValuesIn(test_support::ELASTICSEARCH_ROADS),
                         [](const ::testing::TestParamInfo<ElasticsearchRoad>& info) {
                           return std::string(test_support::road_name(info.param));
                         });

// Every tree, every operation, both owners: the same outcome on both stores.
void expect_every_tree_agrees(TwoStores& stores) {
  using Operation = Outcome (TwoStores::*)(Store, const std::string&, std::optional<Json>);
  struct WritingOperation {
    const char* name;
    Operation run;
    // Whether it may change rows, which are then restored: a listing reads only; a search
    // stamps the rows it found as retrieved, the deletes delete.
    bool writes;
  };
  const WritingOperation operations[] = {{"list", &TwoStores::list, false},
                                         {"search", &TwoStores::search, true},
                                         {"delete by scope", &TwoStores::delete_by_scope, true},
                                         {"delete by query", &TwoStores::delete_by_query, true}};
  std::vector<TreeCase> trees = named_trees();
  for (TreeCase& tree : generated_trees(MIGRATED_GENERATED_TREES)) trees.push_back(std::move(tree));
  for (const TreeCase& tree : trees) {
    for (const std::string& owner : OWNERS) {
      if (tree.keywords) {
        EXPECT_EQ(stores.list_with_keywords(Store::elasticsearch, owner, tree.metadata, tree.keywords),
                  stores.list_with_keywords(Store::memory, owner, tree.metadata, tree.keywords))
            << tree.name;
        continue;
      }
      for (const auto& [name, run, writes] : operations) {
        const Outcome on_memory = (stores.*run)(Store::memory, owner, tree.metadata);
        const Outcome on_elasticsearch = (stores.*run)(Store::elasticsearch, owner, tree.metadata);
        EXPECT_EQ(disagreement(on_memory, on_elasticsearch, stores.rows_of(owner)), "")
            << tree.name << ": " << name << " for " << owner << " with "
            << (tree.metadata ? tree.metadata->dump() : "no metadata");
        if (writes && (!on_memory.ids.empty() || !on_elasticsearch.ids.empty())) stores.restore();
      }
    }
  }
}

// One test a start, each on stores of its own: every tree is a few thousand requests, so the two
// starts run as two tests, which the suite's shards can run at once.
class EarlierLayoutMigrationFrom
    : public ::testing::TestWithParam<std::tuple<ElasticsearchRoad, std::size_t>> {
 protected:
  void SetUp() override {
    if (const auto why = test_support::ElasticsearchTarget::unavailable_on(road())) GTEST_SKIP() << *why;
  }
  ElasticsearchRoad road() const { return std::get<0>(GetParam()); }
  const MigrationStart& start() const { return MIGRATION_STARTS[std::get<1>(GetParam())]; }
};

INSTANTIATE_TEST_SUITE_P(
    Roads, EarlierLayoutMigrationFrom,
    ::testing::Combine(::testing::ValuesIn(test_support::ELASTICSEARCH_ROADS),
                       ::testing::Range(std::size_t{0}, std::size(MIGRATION_STARTS))),
    [](const ::testing::TestParamInfo<std::tuple<ElasticsearchRoad, std::size_t>>& info) {
      return std::string(test_support::road_name(std::get<0>(info.param))) + "_" +
             MIGRATION_START_NAMES[std::get<1>(info.param)];
    });

TEST_P(EarlierLayoutMigrationFrom, AfterTheMigrationEveryTreeAgreesWithTheEngine) {
  const MigrationStart& start = this->start();
  SCOPED_TRACE(start.name);
  TwoStores stores(road(), start.prepare, earlier_layout_rows());
  finish_migration_start(stores, start);
  if (start.without_companions) {
    const test_support::ElasticsearchTarget& target = stores.elasticsearch_target();
    const Json source =
        target.client().get({.index = target.index(start.source), .id = stores.rows().front().id}).body["_source"];
    ASSERT_FALSE(source.contains("folded") || source.contains("keys")) << source.dump();
  }
  // The listing of the report that asked for this: keywords on an index of an earlier layout,
  // which keeps no text case-folded, are refused until the migration, then answered.
  const Outcome before = stores.list_with_keywords(Store::elasticsearch, "alice", std::nullopt, Json("tea"));
  EXPECT_TRUE(before.ids.empty() && !before.complaints.empty()) << describe(before);

  const IndexMigrationReport report = run_migration(stores);
  const auto total = static_cast<std::int64_t>(stores.all_ids().size());
  EXPECT_EQ(report, (IndexMigrationReport{.copied = total, .already_present = 0, .total = total}));
  EXPECT_FALSE(concrete_index_exists(stores, MIGRATED_NAME)) << "the name is an alias";
  EXPECT_FALSE(concrete_index_exists(stores, start.source)) << "the earlier index is gone";
  ASSERT_TRUE(concrete_index_exists(stores, start.target));
  const std::vector<std::string> ids = migrated_document_ids(stores, start.target);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), stores.all_ids());
  EXPECT_EQ(ids.size(), stores.all_ids().size());
  for (const SeedRow& row : stores.rows()) {
    EXPECT_EQ(migrated_metadata(stores, start.target, row.id), row.payload) << row.id;
  }

  expect_every_tree_agrees(stores);
  EXPECT_EQ(stores.list_with_keywords(Store::elasticsearch, "alice", std::nullopt, Json("tea")).ids,
            (std::set<std::string>{"alice-0"}));
  for (const std::string& owner : OWNERS) {
    EXPECT_EQ(stores.list(Store::elasticsearch, owner, Json{{"topic", {{"icontains", "TEA"}}}}),
              stores.list(Store::memory, owner, Json{{"topic", {{"icontains", "TEA"}}}}));
  }

  // A run on a migrated store changes nothing and counts what is there.
  EXPECT_EQ(run_migration(stores), (IndexMigrationReport{.copied = 0, .already_present = total, .total = total}));
  EXPECT_TRUE(concrete_index_exists(stores, start.target));

  // Reset deletes the index behind the name (Elasticsearch deletes no alias) and creates one.
  stores.vector_store(Store::elasticsearch).reset();
  EXPECT_FALSE(concrete_index_exists(stores, start.target));
  EXPECT_TRUE(concrete_index_exists(stores, MIGRATED_NAME));
  EXPECT_TRUE(migrated_document_ids(stores, MIGRATED_NAME).empty());
}

// The new index is never the one the documents are read from, whatever index the name's alias
// names.
TEST(MigrationTargetName, IsTheNextLayoutAfterAMigratedIndexAndNeverTheSource) {
  const struct {
    const char* source;
    const char* target;
  } cases[] = {
      {"memories", "memories-vesk-memory-layout-2"},
      {"memories-vesk-memory-layout-2", "memories-vesk-memory-layout-3"},
      {"memories-vesk-memory-layout-9", "memories-vesk-memory-layout-10"},
      {"elsewhere", "memories-vesk-memory-layout-2"},
      {"other-vesk-memory-layout-2", "memories-vesk-memory-layout-2"},
      {"memories-vesk-memory-layout-", "memories-vesk-memory-layout-2"},
      {"memories-vesk-memory-layout-2x", "memories-vesk-memory-layout-2"},
      {"memories-vesk-memory-layout--1", "memories-vesk-memory-layout-2"},
      {"memories-vesk-memory-layout-99999999999999999999", "memories-vesk-memory-layout-2"},
  };
  for (const auto& [source, target] : cases) {
    EXPECT_EQ(clients::migration_target_name("memories", source), target) << source;
    EXPECT_NE(clients::migration_target_name("memories", source), source) << source;
  }
}

TEST_P(EarlierLayoutMigration, AnAliasOfSeveralIndexesIsRefusedAndLeftAsItIs) {
  TwoStores stores(GetParam(), lay_out_previous_migration, earlier_layout_rows());
  // A second index joins the alias once the stores are seeded (a store cannot write through it).
  const test_support::ElasticsearchTarget& target = stores.elasticsearch_target();
  const std::string other = target.index(MIGRATED_NAME + "-other");
  target.client().indices().create({.index = other, .body = previous_layout_create_body(DIMS)});
  target.client().indices().update_aliases(
      {{"actions", Json::array({{{"add", {{"index", other}, {"alias", target.index(MIGRATED_NAME)}}}}})}});
  try {
    run_migration(stores);
    ADD_FAILURE() << "the migration ran";
  } catch (const host::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("is an alias of indexes without this version's layout"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(concrete_index_exists(stores, MIGRATED_TARGET));
  EXPECT_TRUE(concrete_index_exists(stores, MIGRATED_NAME + "-other"));
  EXPECT_FALSE(concrete_index_exists(stores, MIGRATED_NAME + "-vesk-memory-layout-3"));
  const std::vector<std::string> ids = migrated_document_ids(stores, MIGRATED_TARGET);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), stores.all_ids()) << "nothing moved";
}

// Where a run stops: after the n-th step of one stage.
struct MigrationStopPoint {
  const char* name;
  IndexMigrationStage stage;
  int after;
};

TEST_P(EarlierLayoutMigration, ARunStoppedAnywhereAndStartedAgainLosesAndDuplicatesNothing) {
  const MigrationStopPoint stops[] = {
      {"after the first copied batch", IndexMigrationStage::copy, 1},
      {"after three copied batches", IndexMigrationStage::copy, 3},
      {"after the write block", IndexMigrationStage::block, 1},
      {"after the first catch-up batch", IndexMigrationStage::catch_up, 1},
      {"during the sweep", IndexMigrationStage::sweep, 1},
      {"after the switch", IndexMigrationStage::switch_name, 1},
  };
  std::vector<std::pair<const MigrationStart*, const MigrationStopPoint*>> runs;
  for (const MigrationStart& start : MIGRATION_STARTS) {
    for (const MigrationStopPoint& stop : stops) runs.emplace_back(&start, &stop);
  }
  for (const auto& run : runs) {
    const MigrationStart* const start = run.first;
    const MigrationStopPoint* const stop = run.second;
    SCOPED_TRACE(std::string(start->name) + ", stopped " + stop->name);
    TwoStores stores(GetParam(), start->prepare, earlier_layout_rows());
    finish_migration_start(stores, *start);
    std::set<std::string> expected = stores.all_ids();
    const Json changed = [&] {
      Json payload = stores.rows().at(2).payload;
      payload["topic"] = "changed while copying";
      return payload;
    }();
    std::map<IndexMigrationStage, int> steps;
    bool write_refused = false;
    const auto observer = [&](IndexMigrationStage stage) {
      const int n = ++steps[stage];
      if (stage == IndexMigrationStage::copy && n == 1) {
        // Writes while the copy runs, on both stores alike: a new memory, a changed one and a
        // deleted one (already copied).
        for (Store store : {Store::memory, Store::elasticsearch}) {
          stores.vector_store(store).insert({std::vector<float>(DIMS, 1.0f)},
                                            {Json{{"data", "written during the copy"},
                                                  {"user_id", "alice"},
                                                  {"agent_id", AGENT},
                                                  {"role", "user"},
                                                  {"hash", "late"},
                                                  {"created_at", "2026-02-09T09:00:00+00:00"}}},
                                            {"late"});
          stores.vector_store(store).update(stores.rows().at(2).id, std::nullopt, changed);
          stores.vector_store(store).delete_(stores.rows().at(0).id);
        }
        expected.insert("late");
        expected.erase(stores.rows().at(0).id);
      }
      if (stage == IndexMigrationStage::block) {
        try {
          stores.vector_store(Store::elasticsearch).delete_(stores.rows().at(1).id);
        } catch (const elasticsearch::ApiError& e) {
          write_refused = e.status_code() == 403;
        }
      }
      if (stage == stop->stage && n == stop->after) throw MigrationStopped();
    };
    EXPECT_THROW(run_migration(stores, observer, 4), MigrationStopped);
    const IndexMigrationReport report = run_migration(stores, observer, 4);

    EXPECT_TRUE(write_refused) << "a write racing the catch-up fails loudly";
    EXPECT_FALSE(concrete_index_exists(stores, MIGRATED_NAME));
    EXPECT_FALSE(concrete_index_exists(stores, start->source));
    const std::vector<std::string> ids = migrated_document_ids(stores, start->target);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected);
    EXPECT_EQ(ids.size(), expected.size()) << "no document twice";
    EXPECT_EQ(migrated_metadata(stores, start->target, stores.rows().at(2).id), changed);
    EXPECT_EQ(report.total, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(report.copied + report.already_present, report.total);
    // The store answers through the new index as the engine does.
    for (const std::string& owner : OWNERS) {
      EXPECT_EQ(stores.list(Store::elasticsearch, owner, Json{{"topic", {{"icontains", "CHANGED"}}}}),
                stores.list(Store::memory, owner, Json{{"topic", {{"icontains", "CHANGED"}}}}));
      EXPECT_EQ(stores.list(Store::elasticsearch, owner, std::nullopt), stores.list(Store::memory, owner, std::nullopt));
    }
  }
}

TEST_P(EarlierLayoutMigration, TwoHostsNeverRunItAtOnce) {
  TwoStores stores(GetParam(), lay_out_earlier_index, earlier_layout_rows());
  const auto config = test_support::engine_road_config(stores.servers(), "elasticsearch");
  // Another host's maintenance run holds the store's lease.
  const auto scanner = memory_maintenance::build_memory_maintenance_store_scanner_from_manager_config(config);
  const auto other_host = std::dynamic_pointer_cast<memory_maintenance::MaintenanceLeaseFactory>(scanner)
                              ->create_maintenance_lease(
                                  *memory_maintenance::build_memory_maintenance_scheduler_key_from_manager_config(config));
  ASSERT_TRUE(stores.run(other_host->acquire()));
  EXPECT_THROW(run_migration(stores), memory_maintenance::MemoryMaintenanceLeaseLostError);
  EXPECT_TRUE(concrete_index_exists(stores, MIGRATED_NAME)) << "nothing moved";
  EXPECT_FALSE(concrete_index_exists(stores, MIGRATED_TARGET));
  stores.run(other_host->release());
  EXPECT_EQ(run_migration(stores).total, static_cast<std::int64_t>(stores.all_ids().size()));
  if (const auto closable = std::dynamic_pointer_cast<memory_maintenance::AsyncClosable>(scanner)) {
    stores.run(closable->close());
  }
}

TEST_P(EarlierLayoutMigration, ALeaseLostBetweenStepsEndsTheRunBeforeTheSwitch) {
  TwoStores stores(GetParam(), lay_out_earlier_index, earlier_layout_rows());
  const auto config = test_support::engine_road_config(stores.servers(), "elasticsearch");
  const test_support::ElasticsearchTarget& target = stores.elasticsearch_target();
  // The lease's lock document, gone after the first step as when it expired and was taken over.
  const std::string lock_index =
      target.index(MIGRATED_NAME) + std::string(memory_maintenance::MAINTENANCE_LOCK_INDEX_SUFFIX);
  const std::string lock_id = *memory_maintenance::build_memory_maintenance_scheduler_key_from_manager_config(config);
  std::vector<IndexMigrationStage> ran;
  const auto lose_lease = [&](IndexMigrationStage stage) {
    if (ran.empty()) target.client().delete_({.index = lock_index, .id = lock_id, .refresh = "wait_for"});
    ran.push_back(stage);
  };
  try {
    run_migration(stores, lose_lease);
    ADD_FAILURE() << "the run went on without its lease";
  } catch (const memory_maintenance::MemoryMaintenanceLeaseLostError& e) {
    EXPECT_EQ(e.message(), memory_maintenance::MemoryMaintenanceLeaseLostError::DEFAULT_MESSAGE);
  }
  EXPECT_EQ(ran, std::vector<IndexMigrationStage>{IndexMigrationStage::inspect}) << "no step after the renewal failed";
  EXPECT_TRUE(concrete_index_exists(stores, MIGRATED_NAME)) << "the name still selects the earlier index";
  // Nothing of the lost run holds the store: the next run takes the lease and ends the work.
  EXPECT_EQ(run_migration(stores).total, static_cast<std::int64_t>(stores.all_ids().size()));
  EXPECT_FALSE(concrete_index_exists(stores, MIGRATED_NAME));
}

}  // namespace
}  // namespace vesk_memory::filter_differential
