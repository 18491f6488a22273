// A scheduled retention pass over an embedded store file, killed in the middle of a delete (a
// child process, SIGKILL): nothing is lost. Every memory not expired is still listed when the
// file is reopened, the killed delete left none of its rows deleted, and the next pass finishes
// the work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "embedded_kill_road.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/piped_child.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_memory/memory_maintenance/retention.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using test_support::run_task;

// The pass deletes its candidates in batches of this many.
constexpr int RETENTION_DELETE_BATCH = 100;
constexpr int STALE_ROWS = 2 * RETENTION_DELETE_BATCH + 50;
constexpr int FRESH_ROWS = 30;

std::shared_ptr<mem0::MemoryVectorStore> open_store(const std::string& path) {
  return mem0::MemoryVectorStore::from_options(host::Value::map(
      {{"path", path}, {"collection_name", embedded_kill_road::COLLECTION}, {"embedding_model_dims", embedded_kill_road::DIMS}}));
}

std::set<std::string> stored_ids(const std::string& path) {
  std::set<std::string> ids;
  // The store outlives its cursor, which reads the store's rows in place.
  const std::shared_ptr<mem0::MemoryVectorStore> store = open_store(path);
  auto cursor = store->open_list_cursor(host::Json::object());
  for (std::vector<mem0::OutputData> rows = cursor->next(1000); !rows.empty(); rows = cursor->next(1000)) {
    for (const auto& row : rows) ids.insert(row.id);
  }
  return ids;
}

// Runs the child to its end; its wait status.
int run_child(const std::vector<std::string>& args) {
  const test_support::PipedChild child = test_support::spawn_piped(VESK_EMBEDDED_RETENTION_CHILD, args);
  close(child.to_child);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(child.from_child);
  return status;
}

TEST(EmbeddedRetentionKill, AKillDuringARunLosesNothingAndTheNextRunFinishes) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  std::set<std::string> fresh;
  {
    auto store = open_store(path);
    // Fresh rows among the stale ones, so the killed batch sits between rows that must stay.
    for (int i = 0; i < STALE_ROWS; ++i) {
      const std::string id = "stale-" + std::to_string(i);
      store->insert({{1.0F, 0.0F}}, {embedded_kill_road::owner_row("old " + id, 200)}, {id});
      if (i % 9 == 0 && static_cast<int>(fresh.size()) < FRESH_ROWS) {
        const std::string kept = "fresh-" + std::to_string(i);
        store->insert({{0.0F, 1.0F}}, {embedded_kill_road::owner_row("new " + kept, 2)}, {kept});
        fresh.insert(kept);
      }
    }
  }

  // The first batch's delete is committed; the child dies inside the second.
  const int status = run_child({path, "90", "1"});
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with status " << status;

  std::set<std::string> after_kill = stored_ids(path);
  for (const std::string& id : fresh) EXPECT_TRUE(after_kill.contains(id)) << id << " was lost";
  int stale_left = 0;
  for (const std::string& id : after_kill) stale_left += id.starts_with("stale-") ? 1 : 0;
  // Exactly the committed batch is gone: the killed delete left all of its rows.
  EXPECT_EQ(stale_left, STALE_ROWS - RETENTION_DELETE_BATCH);

  // The next pass, as a scheduled run builds it, finishes the work.
  auto scanner = build_memory_maintenance_store_scanner_from_manager_config(
      builder::MemoryConfigInput(embedded_kill_road::store_config(path)));
  ASSERT_NE(scanner, nullptr);
  MemoryRetentionJob job({.scanner = scanner});
  const MemoryRetentionRunResult result = run_task(job.run({.retention_days = 90}));
  EXPECT_EQ(result.deleted_memories, stale_left);
  scanner.reset();
  EXPECT_EQ(stored_ids(path), fresh);
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
