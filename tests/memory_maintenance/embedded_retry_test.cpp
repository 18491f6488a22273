// The durable retry store of the embedded "memory" store, on both of its roads: a store file
// keeps its records in a file beside it across a reopen (a kill is a reopen without a goodbye),
// a store in memory keeps them for as long as the store lives; one record per memory, oldest
// first, a loaded batch moved to the back, resolved records gone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "sqlite/connection.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_memory/memory_maintenance/runtime/retry.hpp"
#include "vesk_memory/memory_maintenance/store/embedded.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using host::Json;
using test_support::run_task;

vesk_core::Chunk retry_row(const std::string& id, const std::string& text) {
  return {.id = id, .content = text, .metadata = Json{{"data", text}, {"user_id", "alice"}}, .score = 0.5};
}

std::vector<std::string> record_ids(const std::vector<MemoryMaintenanceMutationRetry>& records) {
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record.record_id);
  return ids;
}

struct RetryRoad {
  const char* name;
  bool in_file;
};

class EmbeddedRetryRoad : public ::testing::TestWithParam<RetryRoad> {
 protected:
  void SetUp() override { reopen(); }

  // A new scanner; for a store file also a new store, read from the file afresh.
  void reopen() {
    scanner.reset();
    if (GetParam().in_file || !store) {
      store.reset();
      mem0::MemoryVectorStore::Options options{.collection_name = "memories", .embedding_model_dims = 2};
      if (GetParam().in_file) options.path = (dir.path() / "store.db").string();
      store = std::make_shared<mem0::MemoryVectorStore>(options);
    }
    scanner = std::make_shared<EmbeddedMemoryMaintenanceScanner>(EmbeddedMemoryMaintenanceScanner::Options{.store = store});
  }

  MemoryMaintenanceMutationRetryStore& retries() {
    MemoryMaintenanceMutationRetryStore* found = _resolve_maintenance_mutation_retry_store(*scanner);
    if (found == nullptr) throw host::RuntimeError("the embedded scanner offers no retry store");
    return *found;
  }

  test_support::TempDir dir;
  std::shared_ptr<mem0::MemoryVectorStore> store;
  std::shared_ptr<EmbeddedMemoryMaintenanceScanner> scanner;
};

TEST_P(EmbeddedRetryRoad, RecordsOutliveTheRunAndComeBackOldestFirstUntilResolved) {
  run_task(retries().persist_maintenance_mutation_failures(
      {.failed_updated_memories = {retry_row("m1", "first"), retry_row("m2", "second")},
       .failed_deleted_memories = {retry_row("m3", "third")}}));
  // A later failure of the same memory replaces its record: one record per memory.
  run_task(retries().persist_maintenance_mutation_failures({.failed_deleted_memories = {retry_row("m1", "first, again")}}));
  reopen();

  const std::vector<MemoryMaintenanceMutationRetry> batch = run_task(retries().load_maintenance_mutation_retries(2));
  ASSERT_EQ(record_ids(batch), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_EQ(batch[0].action, "replace");
  EXPECT_EQ(batch[0].memory.content, "second");
  EXPECT_EQ(batch[0].memory.metadata, (Json{{"data", "second"}, {"user_id", "alice"}}));
  EXPECT_FALSE(batch[0].memory.score.has_value());
  EXPECT_EQ(batch[1].action, "delete");
  // The loaded batch moved to the back: a record that fails again never holds the others.
  const std::vector<MemoryMaintenanceMutationRetry> next = run_task(retries().load_maintenance_mutation_retries(100));
  ASSERT_EQ(record_ids(next), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(next[0].action, "delete");
  EXPECT_EQ(next[0].memory.content, "first, again");

  run_task(retries().resolve_maintenance_mutation_retries({"m2", "", "m2", "unknown"}));
  reopen();
  EXPECT_EQ(record_ids(run_task(retries().load_maintenance_mutation_retries(100))),
            (std::vector<std::string>{"m1", "m3"}));
  EXPECT_THROW(run_task(retries().load_maintenance_mutation_retries(0)), host::ValueError);
}

TEST_P(EmbeddedRetryRoad, NothingToKeepWritesNothing) {
  run_task(retries().persist_maintenance_mutation_failures(
      {.synchronized_updated_memories = {retry_row("m1", "synchronised")}, .failed_deleted_memories = {retry_row("", "no id")}}));
  run_task(retries().resolve_maintenance_mutation_retries({}));
  EXPECT_TRUE(run_task(retries().load_maintenance_mutation_retries(100)).empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, EmbeddedRetryRoad,
                         ::testing::Values(RetryRoad{"in_memory", false}, RetryRoad{"in_a_file", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two stores in memory keep their own records, and a store gone takes its records with it.
TEST(EmbeddedRetryInMemory, EachStoreKeepsItsOwnRecords) {
  auto first = std::make_shared<mem0::MemoryVectorStore>(mem0::MemoryVectorStore::Options{.embedding_model_dims = 2});
  auto second = std::make_shared<mem0::MemoryVectorStore>(mem0::MemoryVectorStore::Options{.embedding_model_dims = 2});
  EmbeddedMaintenanceRetryStore first_records(first);
  EmbeddedMaintenanceRetryStore second_records(second);
  run_task(first_records.persist_maintenance_mutation_failures({.failed_deleted_memories = {retry_row("m1", "one")}}));
  EXPECT_TRUE(run_task(second_records.load_maintenance_mutation_retries(10)).empty());
  EXPECT_EQ(record_ids(run_task(EmbeddedMaintenanceRetryStore(first).load_maintenance_mutation_retries(10))),
            std::vector<std::string>{"m1"});
}

// A store file's records are in a file of their own: the store file holds no table of them,
// and a record that no longer reads is skipped with a warning, never replayed half-read.
TEST(EmbeddedRetryInAFile, RecordsLiveBesideTheStoreAndAnUnreadableOneIsSkipped) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "store.db").string();
  auto store = std::make_shared<mem0::MemoryVectorStore>(
      mem0::MemoryVectorStore::Options{.collection_name = "memories", .embedding_model_dims = 2, .path = path});
  store->insert({{1.0F, 0.0F}}, {Json{{"data", "kept"}}}, {"row-1"});
  EmbeddedMaintenanceRetryStore records(store);
  run_task(records.persist_maintenance_mutation_failures(
      {.failed_deleted_memories = {retry_row("good", "fine"), retry_row("bad", "spoiled")}}));

  auto side = sqlite::connect(EmbeddedMaintenanceRetryStore::retry_file_of(path), std::chrono::seconds(5));
  side->execute("UPDATE vesk_memory_maintenance_retry SET metadata = 'not json' WHERE record_id = 'bad'");
  const auto in_store = sqlite::connect(path, std::chrono::seconds(5))
                            ->execute("SELECT count(*) FROM sqlite_master WHERE name LIKE '%maintenance%'");
  EXPECT_EQ(sqlite::as_int(in_store.begin()->at(0)), 0);

  test_support::LogCapture logs{"vesk_memory.memory_maintenance.embedded_store"};
  EXPECT_EQ(record_ids(run_task(records.load_maintenance_mutation_retries(10))), std::vector<std::string>{"good"});
  EXPECT_TRUE(logs.contains("memory_maintenance_retry_invalid_records_skipped count=1"));
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
