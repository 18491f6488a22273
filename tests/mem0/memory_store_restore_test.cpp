// A backup put in place of a store file by restore_database_file: exactly the backup's rows,
// even beside the log a killed process left, which SQLite would otherwise replay over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "mem0/vector_stores/file_restore.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "mem0/vector_stores/store_file.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> restored_ids(const std::string& path) {
  MemoryVectorStore store({.embedding_model_dims = 2, .path = path});
  std::vector<std::string> ids;
  for (const OutputData& row : store.list({})) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void add_rows(MemoryVectorStore& store, int from, int to) {
  for (int i = from; i < to; ++i) {
    store.insert({{1, static_cast<float>(i)}}, {{{"data", "row " + std::to_string(i)}, {"user_id", "u1"}}},
                 {"row-" + std::to_string(i)});
  }
}

TEST(MemoryStoreRestore, ABackupRestoredBesideAKilledProcesssLogHoldsExactlyItsRows) {
  test_support::TempDir dir;
  const fs::path live = dir.path() / "live";
  const fs::path crashed = dir.path() / "crashed";
  fs::create_directories(live);
  fs::create_directories(crashed);
  const std::string live_file = (live / "vectors.db").string();
  const std::string backup = (dir.path() / "backup.db").string();
  {
    MemoryVectorStore store({.embedding_model_dims = 2, .path = live_file});
    add_rows(store, 0, 5);
  }
  fs::copy_file(live_file, backup);  // taken while no process has the file open
  {
    // Five more rows, in the log: what a process killed now leaves is the file and its log.
    MemoryVectorStore store({.embedding_model_dims = 2, .path = live_file});
    add_rows(store, 5, 10);
    fs::copy_file(live_file, crashed / "vectors.db");
    fs::copy_file(live_file + "-wal", crashed / "vectors.db-wal");
  }
  const std::string crashed_file = (crashed / "vectors.db").string();
  ASSERT_GT(fs::file_size(crashed_file + "-wal"), 0u);

  restore_database_file(backup, crashed_file);
  EXPECT_FALSE(fs::exists(crashed_file + "-wal"));
  EXPECT_FALSE(fs::exists(crashed / "vectors.db.restoring"));
  EXPECT_EQ(restored_ids(crashed_file), (std::vector<std::string>{"row-0", "row-1", "row-2", "row-3", "row-4"}));
}

TEST(MemoryStoreRestore, AStoreFileAProcessHoldsIsNotRestored) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  const std::string backup = (dir.path() / "backup.db").string();
  {
    MemoryVectorStore store({.embedding_model_dims = 2, .path = path});
    add_rows(store, 0, 1);
  }
  fs::copy_file(path, backup);
  MemoryVectorStore store({.embedding_model_dims = 2, .path = path});
  add_rows(store, 1, 2);
  EXPECT_THROW(restore_database_file(backup, path), StoreInUseError);
  EXPECT_EQ(store.size(), 2u);
  add_rows(store, 2, 3);  // the store's file is still its own
  EXPECT_EQ(store.size(), 3u);
}

}  // namespace
}  // namespace mem0
