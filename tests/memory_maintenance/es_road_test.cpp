// The road of one retention run over Elasticsearch: rows written by the engine's store, a
// scanner from the factory, its lease, and the retention pass deleting exactly the stale rows.
// On the stand-in and, as its "LiveElasticsearch" variant, on the cluster
// VESK_TEST_ELASTICSEARCH_URL names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "es_store_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/elasticsearch_target.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/memory_maintenance/retention.hpp"
#include "vesk_memory/memory_maintenance/runtime/vector_phase.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"

namespace vesk_memory::memory_maintenance::testing {
namespace {

using namespace std::chrono;

// Runs retention and the vector maintenance phase end to end, from a store configuration to the
// rows left in the index. The store writes rows, the factory builds a scanner from the same
// configuration, and a lease taken from that scanner covers the retention job. The second test
// starts the phase before the index exists and then lets the store create it. Row ages count back
// from this fixed time, which is also the start time given to the job, so the results do not
// depend on the day the tests run.
const host::UtcTime NOW{sys_days{year{2024} / 6 / 1} + hours(12)};

// Uses the store's own timestamp format, so equal ages give equal strings. The staleness check
// below relies on this when it compares retrieved_at with days_ago(35).
std::string days_ago(int days) { return format_elasticsearch_utc_timestamp(NOW - days * 24h); }

class EsRetentionRoadTest : public ::testing::TestWithParam<test_support::ElasticsearchRoad> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so an unavailable target does not
    // show up as a failure.
    if (const auto why = target.unavailable()) GTEST_SKIP() << *why;
  }

  // The server is declared before the target that is built from it, because members are
  // initialized in order of declaration.
  test_support::ElasticsearchServer server;
  test_support::ElasticsearchTarget target{server, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Roads, EsRetentionRoadTest, ::testing::ValuesIn(test_support::ELASTICSEARCH_ROADS),
                         [](const ::testing::TestParamInfo<test_support::ElasticsearchRoad>& info) {
                           return std::string(test_support::road_name(info.param));
                         });

TEST_P(EsRetentionRoadTest, RetentionOverTheFactoryScannerDeletesExactlyTheStaleRows) {
  Value::Map store_config = target.store_options(MEMORY_INDEX);
  // Must equal the length of the vectors inserted below, which have two elements each.
  store_config.insert_or_assign("embedding_model_dims", 2);
  const Value vector_store = Value::map({{"provider", "elasticsearch"}, {"config", Value(store_config)}});
  clients::ElasticsearchDB store(store_config);

  // Two users, both scopes, rows of every age; enough to span several pages and delete batches.
  std::vector<std::vector<float>> vectors;
  std::vector<Json> payloads;
  std::vector<std::string> ids;
  std::set<std::string> stale;
  std::vector<std::string> touched;
  int n = 0;
  // Gives 260 rows. The counter n runs on across the users while i starts again, so the ids go
  // from alice-0 to alice-129 and then from bob-130 to bob-259, and both users get the same mix of
  // ages and flags.
  for (const std::string user : {"alice", "bob"}) {
    for (int i = 0; i < 130; ++i) {
      const std::string id = user + "-" + std::to_string(n++);
      const bool user_scope = i % 2 == 0;
      Json metadata{{"role", user_scope ? "user" : "assistant"},
                    {"source", user_scope ? user : "agent-1"},
                    {"target", user_scope ? "agent-1" : user},
                    {"data", "memory " + id}};
      // The other rows are 41 to 169 days old, well past the 30 days of retention, so no row sits
      // on the boundary.
      const int age = (i % 5 == 0) ? 3 : 40 + i;  // every fifth row is recent
      metadata["created_at"] = days_ago(age);
      metadata["updated_at"] = days_ago(age);
      // Even multiples of 7 were last retrieved 35 days ago, which does not protect them, and odd
      // ones 2 days ago, which does. Row 14 is thus stale at 54 days, while row 7 is kept at 47.
      if (i % 7 == 0) metadata["retrieved_at"] = days_ago(i % 2 == 0 ? 35 : 2);
      if (i % 11 == 0) metadata["is_important"] = true;
      // Stale when written long ago and, if ever retrieved, retrieved long ago too.
      const bool old_reference =
          age > 30 && (!metadata.contains("retrieved_at") || metadata["retrieved_at"] == days_ago(35));
      // Important rows and those touched below are kept whatever their age: row 22 is 62 days old
      // but flagged, and row 13 is 53 days old but touched.
      if (old_reference && !metadata.contains("is_important") && i % 13 != 0) stale.insert(id);
      if (i % 13 == 0) touched.push_back(id);  // retrieved just before the run
      // The vectors are all the same, since retention goes by metadata alone.
      vectors.push_back({0.5f, 0.5f});
      payloads.push_back(metadata);
      ids.push_back(id);
    }
  }
  store.insert(vectors, payloads, ids);
  // Done after the insert, so the job has to see a retrieval time written by a later update and
  // not only the one a row was created with.
  store.touch_retrieved_at_many(touched, days_ago(0));

  const builder::MemoryConfigInput config = builder::MemoryManagerConfig(Value::map({{"memory_store", vector_store}}));
  const auto key = build_memory_maintenance_scheduler_key_from_manager_config(config);
  ASSERT_TRUE(key.has_value());
  std::shared_ptr<BaseMemoryMaintenanceStoreScanner> scanner = build_memory_maintenance_store_scanner_from_manager_config(config);
  ASSERT_NE(scanner, nullptr);
  // Casting to a reference throws if the scanner does not offer leases, which fails the test at
  // this point.
  auto lease = dynamic_cast<MaintenanceLeaseFactory&>(*scanner).create_maintenance_lease(*key);
  ASSERT_TRUE(run_task(lease->acquire()));

  MemoryRetentionJob job({.scanner = scanner});
  // The job gets a way to renew the lease, which is held from before the run until after it.
  const MemoryRetentionRunResult result = run_task(job.run(
      {.retention_days = 30, .run_started_at = NOW, .renew_lease = [lease]() { return lease->renew(); }}));
  run_task(lease->release());
  run_task(dynamic_cast<AsyncClosable&>(*scanner).close());

  std::set<std::string> remaining;
  // The limit lies well above the 260 rows, so a row that was wrongly kept cannot be cut off from
  // the list.
  for (const auto& row : store.list({.limit = 1000})) remaining.insert(row.id);
  std::set<std::string> expected_remaining(ids.begin(), ids.end());
  for (const auto& id : stale) expected_remaining.erase(id);
  EXPECT_EQ(remaining, expected_remaining);
  EXPECT_EQ(result.deleted_memories, static_cast<std::int64_t>(stale.size()));
  // Equality shows that paging neither left out a row nor counted one twice while others were
  // being deleted.
  EXPECT_EQ(result.scanned_memories, static_cast<std::int64_t>(ids.size()));
  // Only the test server can report its open points in time, so this check is left out on a live
  // cluster.
  if (!target.live()) EXPECT_EQ(server.open_point_in_time_count(), 0u);
  // Releasing the lease deletes its lock document, whose id is the scheduler key. If it stayed
  // behind, the next run could find the lease still taken.
  EXPECT_THROW(target.client().get({.index = target.index(MEMORY_INDEX) + "-vesk-memory-maintenance-lock", .id = *key}),
               elasticsearch::NotFoundError);
}

// A store makes its index at its first write: a slot reached before it starts no phase (each
// would fail on the missing index, one error line apiece) and says so at info level; once the
// index exists, the scanner sees it.
TEST_P(EsRetentionRoadTest, ARunBeforeTheMemoryIndexExistsStartsNoPhaseAndSaysSo) {
  Value::Map store_config = target.store_options(MEMORY_INDEX);
  store_config.insert_or_assign("embedding_model_dims", 2);
  const Value vector_store = Value::map({{"provider", "elasticsearch"}, {"config", Value(store_config)}});
  const auto config = std::make_shared<const builder::MemoryConfigInput>(
      builder::MemoryManagerConfig(Value::map({{"memory_store", vector_store}})));
  std::shared_ptr<BaseMemoryMaintenanceStoreScanner> scanner =
      build_memory_maintenance_store_scanner_from_manager_config(*config);
  ASSERT_NE(scanner, nullptr);

  test_support::LogCapture logs;
  // Both phases are enabled and the renewal always succeeds, so the missing index is the only
  // reason left for not starting them.
  const auto [result, support] = run_task(_run_vector_memory_maintenance(
      {.scanner = scanner,
       .config = config,
       .settings = MemoryMaintenanceSettings::create({.retention_enabled = true, .dedupe_enabled = true}),
       .renew_lease = []() -> host::Task<bool> { co_return true; }}));
  EXPECT_FALSE(result.has_failures());
  EXPECT_FALSE(support.has_value());
  // An index that has not been made yet is a normal state, so nothing at warning level or above
  // may be logged.
  for (const test_support::LogRecord& record : logs.lines())
    EXPECT_LT(record.level, vesk_core::LogLevel::warning) << record.text;
  const std::vector<std::string> infos = logs.texts(vesk_core::LogLevel::info);
  // Exactly one line is expected for the whole run, not one for each enabled phase.
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                          [](const std::string& text) {
                            return text.starts_with("memory_maintenance_vector_run_skipped ") &&
                                   text.find("the memory index does not exist yet") != std::string::npos;
                          }),
            1);

  auto& presence = dynamic_cast<MemoryIndexPresence&>(*scanner);
  EXPECT_FALSE(run_task(presence.memory_index_exists()));
  clients::ElasticsearchDB store(store_config);
  const std::vector<std::vector<float>> vectors = {{0.5f, 0.5f}};
  const std::vector<Json> payloads = {Json{{"role", "user"}, {"source", "alice"}, {"target", "agent-1"}, {"data", "tea"}}};
  const std::vector<std::string> ids = {"alice-0"};
  store.insert(vectors, payloads, ids);
  // The same scanner answered false before the insert, so it must ask again and not remember that
  // the index was absent.
  EXPECT_TRUE(run_task(presence.memory_index_exists()));
  run_task(dynamic_cast<AsyncClosable&>(*scanner).close());
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance::testing
