// The maintenance scanner of the embedded "memory" store, on both of its roads (in memory and
// in a file): the retention pass over it, its pages, counts and conditional delete, and its lease.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/time.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/fake_memory_client.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_memory/memory_maintenance/job.hpp"
#include "vesk_memory/memory_maintenance/retention.hpp"
#include "vesk_memory/memory_maintenance/store/embedded.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using host::Json;
using test_support::run_task;

constexpr std::int64_t EMBEDDED_TEST_DIMS = 4;
const host::UtcTime EMBEDDED_TEST_NOW =
    host::UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 6 / 1}};

std::string days_ago(int days) { return host::isoformat_utc(EMBEDDED_TEST_NOW - std::chrono::days{days}); }

// A memory of `owner` written `age` days ago; `retrieved` days ago when given.
Json owner_row(const std::string& owner, const std::string& text, int age, std::optional<int> retrieved = {}) {
  Json row{{"data", text},       {"role", "user"},           {"source", owner},
           {"target", "agent"},  {"created_at", days_ago(age)}, {"updated_at", days_ago(age)}};
  if (retrieved) row["retrieved_at"] = days_ago(*retrieved);
  return row;
}

// A store that lets the owner act at the moment a conditional delete has re-read its rows and
// not yet deleted them.
class EmbeddedOwnerStore final : public mem0::MemoryVectorStore {
 public:
  using mem0::MemoryVectorStore::MemoryVectorStore;

  std::vector<mem0::VersionedRow> get_many_versioned(const std::vector<std::string>& ids) override {
    std::vector<mem0::VersionedRow> rows = mem0::MemoryVectorStore::get_many_versioned(ids);
    if (auto owner = std::exchange(after_reread, {})) owner();
    return rows;
  }

  std::function<void()> after_reread;
};

struct EmbeddedRoad {
  const char* name;
  bool in_file;
};

class EmbeddedScannerRoad : public ::testing::TestWithParam<EmbeddedRoad> {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    mem0::MemoryVectorStore::Options options{.collection_name = "memories", .embedding_model_dims = EMBEDDED_TEST_DIMS};
    if (GetParam().in_file) options.path = (dir.path() / "store.db").string();
    store = std::make_shared<EmbeddedOwnerStore>(options);
    scanner = std::make_shared<EmbeddedMemoryMaintenanceScanner>(
        EmbeddedMemoryMaintenanceScanner::Options{.store = store});
  }

  void write(const std::string& id, Json payload) {
    store->insert({{1.0F, 0.0F, 0.0F, 0.0F}}, {std::move(payload)}, {id});
  }

  std::set<std::string> stored_ids() {
    std::set<std::string> ids;
    for (const auto& row : store->list({})) ids.insert(row.id);
    return ids;
  }

  MemoryRetentionRunResult retain(int days) {
    MemoryRetentionJob job({.scanner = scanner});
    return run_task(job.run({.retention_days = days, .run_started_at = EMBEDDED_TEST_NOW}));
  }

  test_support::TempDir dir;
  std::shared_ptr<EmbeddedOwnerStore> store;
  std::shared_ptr<EmbeddedMemoryMaintenanceScanner> scanner;
};

TEST_P(EmbeddedScannerRoad, RetentionExpiresOldMemoriesAndKeepsRetrievedAndImportantOnes) {
  write("old", owner_row("alice", "tax receipts live in the blue folder", 200));
  write("retrieved", owner_row("alice", "her dog walks in the park", 200, 3));
  write("fresh", owner_row("alice", "green tea every morning", 2));
  Json important = owner_row("bob", "allergic to peanuts", 300);
  important["is_important"] = true;
  write("important", important);
  write("bob-old", owner_row("bob", "chess on sundays", 120));

  const MemoryRetentionRunResult result = retain(90);

  EXPECT_EQ(stored_ids(), (std::set<std::string>{"retrieved", "fresh", "important"}));
  EXPECT_EQ(result.deleted_memories, 2);
  EXPECT_EQ(result.scanned_memories, 5);
  EXPECT_EQ(result.skipped_important_memories, 1);
  if (!GetParam().in_file) return;
  // The deletes are the file's, not only the open store's.
  scanner.reset();
  store.reset();
  reopen();
  EXPECT_EQ(stored_ids(), (std::set<std::string>{"retrieved", "fresh", "important"}));
}

// A 30-day pass judges each row by the latest of its retrieval, update and creation: the
// owner's own write is a use as much as a search.
TEST_P(EmbeddedScannerRoad, RetentionCountsTheOwnersLatestWriteBesideTheRetrieval) {
  struct LastUseCase {
    const char* id;
    std::optional<int> retrieved;  // days ago
    std::optional<int> updated;    // days ago; none: the row carries no update time
    int created;                   // days ago
    bool kept;
  };
  const LastUseCase cases[] = {
      {"retrieved-60-updated-today", 60, 0, 90, true},
      {"retrieved-60-updated-45", 60, 45, 90, false},
      {"retrieved-60-created-today", 60, std::nullopt, 0, true},
      {"retrieved-today-updated-90", 0, 90, 90, true},
      {"retrieved-60-no-update", 60, std::nullopt, 90, false},
      {"never-retrieved-updated-today", std::nullopt, 0, 90, true},
      {"never-retrieved-updated-60", std::nullopt, 60, 90, false},
  };
  std::set<std::string> expected;
  for (const LastUseCase& c : cases) {
    Json row = owner_row("alice", c.id, c.created, c.retrieved);
    if (c.updated) {
      row["updated_at"] = days_ago(*c.updated);
    } else {
      row.erase("updated_at");
    }
    write(c.id, row);
    if (c.kept) expected.insert(c.id);
  }

  retain(30);

  EXPECT_EQ(stored_ids(), expected);
}

// Many pages, and every row expired while the walk runs: deleting behind the walk moves no
// later page, so every stale row goes in one pass.
TEST_P(EmbeddedScannerRoad, RetentionReachesEveryPageWhileItDeletes) {
  constexpr int ROWS = 450;  // several pages of the pass, and several delete batches
  for (int i = 0; i < ROWS; ++i) write("m" + std::to_string(i), owner_row("alice", "memory " + std::to_string(i), 100));
  write("kept", owner_row("alice", "kept", 1));

  const MemoryRetentionRunResult result = retain(30);

  EXPECT_EQ(result.deleted_memories, ROWS);
  EXPECT_EQ(stored_ids(), std::set<std::string>{"kept"});
}

// The owner's calls beside a run stay final: what the owner rewrote or retrieved after the
// scan is kept, what the owner deleted stays deleted, whichever moment it happens at.
TEST_P(EmbeddedScannerRoad, TheOwnersChangesBesideARunStayFinal) {
  write("rewritten-after-scan", owner_row("alice", "old text", 200));
  write("retrieved-after-scan", owner_row("alice", "old fact", 200));
  write("deleted-after-scan", owner_row("alice", "gone", 200));
  write("rewritten-after-reread", owner_row("alice", "old words", 200));
  write("stale", owner_row("alice", "stale", 200));

  std::vector<vesk_core::Chunk> candidates = run_task(scanner->scan_page({.page = 1, .page_size = 100}));
  ASSERT_EQ(candidates.size(), 5U);
  store->update("rewritten-after-scan", std::nullopt, owner_row("alice", "new text", 0));
  store->update("retrieved-after-scan", std::nullopt, owner_row("alice", "old fact", 200, 0));
  store->delete_("deleted-after-scan");
  // Between the re-read and the delete: the version read no longer holds.
  store->after_reread = [this] {
    store->update("rewritten-after-reread", std::nullopt, owner_row("alice", "new words", 0));
  };

  const RetentionDeleteResult result =
      run_task(scanner->delete_retention_candidates(candidates, EMBEDDED_TEST_NOW - std::chrono::days{90}));

  EXPECT_EQ(result.deleted_ids, std::set<std::string>{"stale"});
  EXPECT_EQ(result.conflict_ids, std::set<std::string>{"rewritten-after-reread"});
  EXPECT_EQ(result.skipped_recheck_ids,
            (std::set<std::string>{"rewritten-after-scan", "retrieved-after-scan", "deleted-after-scan"}));
  EXPECT_EQ(stored_ids(),
            (std::set<std::string>{"rewritten-after-scan", "retrieved-after-scan", "rewritten-after-reread"}));
  const std::optional<mem0::OutputData> rewritten = store->get("rewritten-after-reread");
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->payload->value("data", ""), "new words");
}

// The embedded store keeps the dedupe job's put-back records: dedupe runs on it after retention,
// asking the client for each recent memory's near-duplicates (the merges themselves are
// dedupe_road_test's), and says nothing of being unavailable.
TEST_P(EmbeddedScannerRoad, DedupeRunsAfterRetention) {
  write("old", owner_row("alice", "tea", 200));
  write("near-copy-1", owner_row("alice", "green tea", 1));
  write("near-copy-2", owner_row("alice", "green tea", 1));
  auto client = std::make_shared<test_support::FakeMemoryClient>();
  test_support::LogCapture logs{"vesk_memory.memory_maintenance.job"};
  host::FixedClock clock{EMBEDDED_TEST_NOW};
  MemoryMaintenanceJob job({.memory_client = client, .scanner = scanner, .clock = &clock});

  const MemoryMaintenanceRunResult result =
      run_task(job.run({.lookback_days = 0, .retention_days = 90, .retention_enabled = true, .dedupe_enabled = true}));

  EXPECT_EQ(result.retention().deleted_memories, 1);
  EXPECT_FALSE(result.has_failures());
  EXPECT_EQ(std::count(client->calls.begin(), client->calls.end(), "search"), 2);
  EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning), std::vector<std::string>{});
}

TEST_P(EmbeddedScannerRoad, PagesWalkEveryRowOnceWithinTheLookBack) {
  for (int i = 0; i < 7; ++i) write("recent" + std::to_string(i), owner_row("alice", "r", 1));
  for (int i = 0; i < 5; ++i) write("old" + std::to_string(i), owner_row("bob", "o", 50));
  write("recent-late", owner_row("bob", "r", 1));

  const auto walk = [&](std::optional<host::UtcTime> since) {
    std::vector<std::string> ids;
    for (int page = 1;; ++page) {
      auto rows = run_task(scanner->scan_page({.page = page, .page_size = 3, .lookback_since = since}));
      if (rows.empty()) break;
      EXPECT_LE(rows.size(), 3U);
      for (auto& row : rows) ids.push_back(row.id);
    }
    return ids;
  };
  EXPECT_EQ(walk(std::nullopt).size(), 13U);
  // The old rows sit between recent ones; a page passes over them and never ends the walk early.
  const std::vector<std::string> recent = walk(EMBEDDED_TEST_NOW - std::chrono::days{10});
  EXPECT_EQ(std::set<std::string>(recent.begin(), recent.end()).size(), 8U);
  EXPECT_EQ(recent.size(), 8U);

  EXPECT_EQ(run_task(scanner->count_partition_sizes({})),
            (MemoryPartitionSizes{{"user:alice:agent", 7}, {"user:bob:agent", 6}}));
  EXPECT_EQ(run_task(scanner->count_partition_sizes({.lookback_since = EMBEDDED_TEST_NOW - std::chrono::days{10}})),
            (MemoryPartitionSizes{{"user:alice:agent", 7}, {"user:bob:agent", 1}}));
}

// Owners' writes interleave; pages of two rows cut through partitions. Whatever the look-back,
// each partition comes as one run of rows, newest first, the counts agree with the pages, and a
// row the owner deletes mid-walk shifts no later page: every other row still comes exactly once.
TEST_P(EmbeddedScannerRoad, PagesDeliverOnePartitionAfterAnother) {
  const auto owned = [](const std::string& user, const std::string& role, int age) {
    Json row = owner_row(user, "t", age);
    row["user_id"] = user;
    if (role == "assistant") {
      row["role"] = "assistant";
      row["source"] = "agent";
      row["target"] = user;
    }
    return row;
  };
  std::vector<std::string> written;  // oldest first
  for (int i = 0; i < 6; ++i) {
    const int age = i % 2 == 0 ? 1 : 50;
    const std::string n = std::to_string(i);
    for (const auto& [id, row] : std::vector<std::pair<std::string, Json>>{
             {"alice-said-" + n, owned("alice", "user", age)},
             {"bob-said-" + n, owned("bob", "user", age)},
             {"alice-heard-" + n, owned("alice", "assistant", age)},
             {"unowned-" + n, owner_row("carol", "t", age)}}) {
      write(id, row);
      written.push_back(id);
    }
  }
  const auto key_of = [](const vesk_core::Chunk& row) {
    return row.metadata.at("role").get<std::string>() + ":" + row.metadata.at("source").get<std::string>() + ":" +
           row.metadata.at("target").get<std::string>();
  };
  const auto position = [&](const std::string& id) { return std::find(written.begin(), written.end(), id) - written.begin(); };

  for (const std::optional<host::UtcTime> since :
       {std::optional<host::UtcTime>{}, std::optional<host::UtcTime>{EMBEDDED_TEST_NOW - std::chrono::days{10}}}) {
    std::vector<vesk_core::Chunk> rows;
    for (int page = 1;; ++page) {
      std::vector<vesk_core::Chunk> got = run_task(scanner->scan_page({.page = page, .page_size = 2, .lookback_since = since}));
      if (got.empty()) break;
      rows.insert(rows.end(), got.begin(), got.end());
    }
    MemoryPartitionSizes from_pages;
    std::set<std::string> finished;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string key = key_of(rows[i]);
      ++from_pages[key];
      if (i > 0 && key_of(rows[i - 1]) == key) {
        EXPECT_GT(position(rows[i - 1].id), position(rows[i].id)) << rows[i].id << " comes before a newer row";
      } else {
        EXPECT_TRUE(finished.insert(key).second) << key << " comes in two runs";
      }
    }
    EXPECT_EQ(rows.size(), since ? 12U : 24U);
    EXPECT_EQ(run_task(scanner->count_partition_sizes({.lookback_since = since})), from_pages);
  }

  // Mid-walk: the owner deletes rows already delivered and rows still to come.
  std::set<std::string> seen;
  std::set<std::string> deleted;
  for (int page = 1;; ++page) {
    std::vector<vesk_core::Chunk> got = run_task(scanner->scan_page({.page = page, .page_size = 2}));
    if (got.empty()) break;
    for (const vesk_core::Chunk& row : got) EXPECT_TRUE(seen.insert(row.id).second) << row.id << " comes twice";
    if (page == 3) {
      for (const std::string& id : std::vector<std::string>{"alice-said-5", "bob-said-0", "unowned-3", got.front().id}) {
        if (store->get(id)) {
          store->delete_(id);
          deleted.insert(id);
        }
      }
    }
  }
  for (const std::string& id : written) {
    if (!deleted.contains(id)) EXPECT_TRUE(seen.contains(id)) << id << " was passed over";
  }
}

TEST_P(EmbeddedScannerRoad, APageOutOfTurnIsRefused) {
  write("a", owner_row("alice", "a", 1));
  const std::vector<ScanPageArgs> out_of_turn = {
      {.page = 2, .page_size = 1},  // no walk started
      {.page = 0, .page_size = 1},
      {.page = 1, .page_size = 0},
  };
  for (const ScanPageArgs& args : out_of_turn) {
    EXPECT_THROW(run_task(scanner->scan_page(args)), host::ValueError) << args.page << " " << args.page_size;
  }
  (void)run_task(scanner->scan_page({.page = 1, .page_size = 1}));
  EXPECT_THROW(run_task(scanner->scan_page({.page = 3, .page_size = 1})), host::ValueError);
  EXPECT_THROW(run_task(scanner->scan_page({.page = 2, .page_size = 2})), host::ValueError);
}

TEST_P(EmbeddedScannerRoad, OneRunAtATimePerStore) {
  std::shared_ptr<MemoryMaintenanceLease> first = scanner->create_maintenance_lease("k1");
  std::shared_ptr<MemoryMaintenanceLease> second = EmbeddedMemoryMaintenanceScanner({.store = store})
                                                       .create_maintenance_lease("k2");
  EXPECT_TRUE(run_task(first->acquire()));
  EXPECT_TRUE(run_task(first->renew()));
  EXPECT_FALSE(run_task(second->acquire()));
  EXPECT_FALSE(run_task(second->renew()));
  run_task(first->release());
  EXPECT_FALSE(run_task(first->renew()));
  EXPECT_TRUE(run_task(second->acquire()));
  second.reset();  // dropped without release: the store is free again
  EXPECT_TRUE(run_task(first->acquire()));
  run_task(first->release());
}

INSTANTIATE_TEST_SUITE_P(Roads, EmbeddedScannerRoad,
                         ::testing::Values(EmbeddedRoad{"in_memory", false}, EmbeddedRoad{"in_file", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A store file reached under another name is the same store: its lease is the same.
TEST(EmbeddedScannerLease, AStoreFileIsToldByItsIdentityNotItsPath) {
  test_support::TempDir dir;
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  auto store = std::make_shared<mem0::MemoryVectorStore>(mem0::MemoryVectorStore::Options{
      .collection_name = "memories",
      .embedding_model_dims = EMBEDDED_TEST_DIMS,
      .path = (dir.path() / "alias" / "store.db").string()});
  auto other_collection = std::make_shared<mem0::MemoryVectorStore>(mem0::MemoryVectorStore::Options{
      .collection_name = "notes",
      .embedding_model_dims = EMBEDDED_TEST_DIMS,
      .path = (dir.path() / "real" / "store.db").string()});
  auto first = EmbeddedMemoryMaintenanceScanner({.store = store}).create_maintenance_lease("a");
  auto second = EmbeddedMemoryMaintenanceScanner({.store = other_collection}).create_maintenance_lease("b");
  EXPECT_TRUE(run_task(first->acquire()));
  EXPECT_FALSE(run_task(second->acquire()));
  run_task(first->release());
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
