// The move to another embedder given a wrong source, or run beside writers of the source: every
// wrong source is refused by name with nothing made or moved; no writer can change the source
// while it moves, so no answered write is lost and no deleted memory comes back; a row the
// source's open set aside whose text is intact moves, and one without text is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "mem0/memory_store_writer_child.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "sqlite/connection.hpp"
#include "support/embedder_roads.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/reembed_moves.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_memory/memory_maintenance/store/reembed.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace store_reembed_sources_test {
namespace {

namespace fs = std::filesystem;
using host::Json;
using test_support::EngineRoadServers;
using test_support::ScriptedEMInvoker;
using test_support::run_task;

using test_support::reembed_add_one;
using test_support::reembed_add_then_close;
using test_support::reembed_texts_then_close;
constexpr const char* MOVE_USER = test_support::REEMBED_USER;
constexpr const char* MOVE_AGENT = test_support::REEMBED_AGENT;

// Each helper that reads or writes a store makes a manager of its own and hands it to a routine
// that closes it, so no helper leaves the source open. That matters because a move is refused
// while this process still holds the source file open.
class StoreReembedSources : public ::testing::Test {
 protected:
  builder::MemoryManagerConfig source_config(std::optional<std::string> path, std::optional<std::string> collection = {}) {
    return test_support::embedder_road_config(servers, "memory", std::make_shared<ScriptedEMInvoker>("embed-a"),
                                              {.memory_store_path = std::move(path),
                                               .history_db_path = history.string(),
                                               .collection = std::move(collection)});
  }
  builder::MemoryManagerConfig source_config() { return source_config(source_file.string()); }
  builder::MemoryManagerConfig target_config() {
    return test_support::embedder_road_config(
        servers, "memory", std::make_shared<ScriptedEMInvoker>("embed-b", 3),
        {.memory_store_path = target_file.string(), .history_db_path = history.string(), .collection = "moved"});
  }
  mem0::ReembedReport move(const builder::MemoryManagerConfig& source, mem0::ReembedObserver observer = {}) {
    return test_support::reembed_move(source, target_config(), std::move(observer));
  }
  std::map<std::string, std::string> target_texts() {
    MemoryManager target({.config = target_config()});
    return run_task(reembed_texts_then_close(target));
  }
  std::map<std::string, std::string> source_texts() {
    MemoryManager source({.config = source_config()});
    return run_task(reembed_texts_then_close(source));
  }
  void write_source(std::vector<std::string> texts) {
    MemoryManager writer({.config = source_config()});
    run_task(reembed_add_then_close(writer, std::move(texts)));
  }

  test_support::LoopbackManagerEnv env;
  EngineRoadServers servers;
  test_support::TempDir dir;
  // The paths are computed from dir, and members are initialised in the order they are declared,
  // so dir has to stay above them.
  fs::path source_file = dir.path() / "memories.db";
  fs::path target_file = dir.path() / "memories-moved.db";
  fs::path history = dir.path() / "history.db";
};

TEST_F(StoreReembedSources, AWrongSourceIsRefusedByNameAndNothingIsMadeOrMoved) {
  write_source({"Alice drinks green tea", "Alice keeps bees"});
  const std::string misspelt = (dir.path() / "memorie.db").string();
  struct WrongSource {
    const char* name;
    builder::MemoryManagerConfig config;
    std::vector<std::string> named;
  };
  // Each case lists the words its refusal must contain. The history file exists but holds no
  // memory store, so a check that the path exists would not be enough to refuse it.
  const WrongSource cases[] = {
      {"a misspelt path", source_config(misspelt), {misspelt, "does not exist"}},
      {"a misspelt collection", source_config(source_file.string(), "memories"),
       {source_file.string(), "collection 'memories'"}},
      {"a store in memory", source_config(std::nullopt), {"in memory"}},
      {"the history file", source_config(history.string()), {history.string(), "no memory store file"}},
  };
  for (const WrongSource& wrong : cases) {
    SCOPED_TRACE(wrong.name);
    try {
      move(wrong.config);
      ADD_FAILURE() << "moved";
    } catch (const host::Exception& error) {
      for (const std::string& words : wrong.named) EXPECT_NE(std::string(error.what()).find(words), std::string::npos) << error.what();
    }
    // SQLite's usual open mode creates a missing file, so a source opened before its path was
    // checked would leave an empty memorie.db behind.
    EXPECT_FALSE(fs::exists(misspelt));
    EXPECT_TRUE(target_texts().empty());
  }
  {
    // Read-only, so this check cannot itself add anything to the history file. An empty result
    // means the refused move made no vector_rows table there while trying it as a source.
    const std::shared_ptr<sqlite::Connection> file = sqlite::connect_read_only(history.string());
    EXPECT_TRUE(file->execute("SELECT 1 FROM sqlite_master WHERE name = 'vector_rows'").fetchall().empty());
  }
  // After four refusals the right configuration still moves both rows, so a refused attempt leaves
  // nothing behind that stops a later one.
  EXPECT_EQ(move(source_config()).copied, 2);
}

TEST_F(StoreReembedSources, NoWriterBesideTheMoveLosesAnAnsweredWriteOrBringsADeletedMemoryBack) {
  write_source({"Alice drinks green tea", "Alice keeps bees", "Alice plays chess"});
  std::vector<std::string> ids;
  for (const auto& [id, text] : source_texts()) ids.push_back(id);

  // A manager of this process holds the source open: the move is refused, and the manager's
  // writes go on, answered. One loop for both, so the manager's store stays open throughout.
  MemoryManager writer({.config = source_config()});
  MemoryManager target({.config = target_config()});
  std::string added;
  // The coroutine reads its captures through the lambda object, not from copies in its own frame.
  // The temporary lambda lives until the end of this statement, by which time run_task has
  // finished the coroutine; a task stored for later would outlive it.
  run_task([&]() -> host::Task<void> {
    // The add is awaited first so that the writer's store is already open when the move is tried.
    added = co_await reembed_add_one(writer, "Alice rides a red bicycle");
    try {
      (void)co_await memory_maintenance::reembed_memory_store(source_config(), target.memory_client(), {}, 2);
      ADD_FAILURE() << "moved beside a writer";
    } catch (const host::ValueError& error) {
      EXPECT_NE(std::string(error.what()).find("open in this process"), std::string::npos) << error.what();
    }
    co_await target.aclose();
    (void)co_await writer.update({.memory_id = ids[0], .new_content = "Alice drinks black tea", .user_id = MOVE_USER,
                                  .agent_id = MOVE_AGENT});
    (void)co_await writer.delete_(
        {.memory_ids = std::vector<std::string>{ids[1]}, .user_id = MOVE_USER, .agent_id = MOVE_AGENT});
    // Both managers are closed inside the coroutine, on the loop that used them. The source must
    // be let go here, or the later moves would be refused because of this writer.
    co_await writer.aclose();
  }());
  EXPECT_TRUE(target_texts().empty());

  // Another process holds the source: refused as well.
  {
    mem0::KilledWriter holder(source_file.string(), 0);
    // The child's first report is checked before the move is tried, so the refusal is tested
    // against a child already at work. The end of the block destroys the holder, which frees the
    // source for the next move.
    ASSERT_EQ(holder.next_report(), 0);
    EXPECT_THROW(move(source_config()), mem0::StoreInUseError);
  }

  // While it moves, an opener of the source in this process is refused.
  bool opener_refused = false;
  const mem0::ReembedReport report = move(source_config(), [&](const mem0::ReembedReport&) {
    // The observer is called in the middle of the move, so this open meets the source while the
    // move holds it. Were the open to succeed, the flag would stay false and fail the check below.
    try {
      (void)mem0::MemoryVectorStore::from_options(host::Value::map(
          {{"path", source_file.string()}, {"collection_name", test_support::ENGINE_ROAD_COLLECTION}}));
    } catch (const host::ValueError&) {
      opener_refused = true;
    }
  });
  EXPECT_TRUE(opener_refused);
  // Three rows were written, one was added and one deleted: 3 + 1 - 1 = 3. The update changes a
  // text but not the count.
  EXPECT_EQ(report.total, 3);
  EXPECT_EQ(target_texts(), source_texts());
  // The answered writes are also checked one by one, because the comparison above would still pass
  // if source and target had both lost the same write.
  EXPECT_TRUE(target_texts().contains(added));
  EXPECT_FALSE(target_texts().contains(ids[1]));
  EXPECT_EQ(target_texts().at(ids[0]), "Alice drinks black tea");
}

TEST_F(StoreReembedSources, ARowSetAsideWithItsTextIntactMovesAndOneWithoutTextIsNamed) {
  write_source({"Alice drinks green tea", "Alice keeps bees", "Alice plays chess"});
  std::vector<std::string> ids;
  for (const auto& [id, text] : source_texts()) ids.push_back(id);
  {
    // One row's vector cut short (its text intact), another's payload no JSON at all.
    const std::shared_ptr<sqlite::Connection> file = sqlite::connect(source_file.string());
    file->execute("UPDATE vector_rows SET vector = X'0000803F' WHERE id = ?", {ids[0]});
    file->execute("UPDATE vector_rows SET payload = 'not json' WHERE id = ?", {ids[1]});
  }
  const mem0::ReembedReport report = move(source_config());
  // A damaged row still counts towards the total: 2 copied and 1 not moved make 3.
  EXPECT_EQ(report.total, 3);
  EXPECT_EQ(report.copied, 2);
  ASSERT_EQ(report.not_moved.size(), 1u);
  // Searching with rfind at position 0 is a prefix test: the entry has to begin with the row's id
  // and a colon.
  EXPECT_EQ(report.not_moved[0].rfind(ids[1] + ": ", 0), 0u) << report.not_moved[0];
  const std::map<std::string, std::string> moved = target_texts();
  ASSERT_TRUE(moved.contains(ids[0]));
  EXPECT_FALSE(moved.contains(ids[1]));
  EXPECT_TRUE(moved.contains(ids[2]));
}

}  // namespace
}  // namespace store_reembed_sources_test
}  // namespace vesk_memory
