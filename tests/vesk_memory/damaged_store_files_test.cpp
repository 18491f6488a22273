// A store file or history file with a broken index (what a plain copy of a live file may hold)
// is refused when the engine starts on it: MemoryOperationError naming the file, what SQLite's
// integrity check found and what to do, and the file left byte for byte as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/task.hpp"
#include "sqlite/connection.hpp"
#include "support/engine_roads.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace damaged_store_files_test {
namespace {

namespace fs = std::filesystem;
using test_support::EngineRoadServers;
using test_support::engine_road_options;
using test_support::run_task;

host::Task<void> add_three(MemoryManager& manager) {
  for (const char* text : {"likes tea", "lives in Lyon", "plays chess"}) {
    clients::AddArgs add{.user_id = "damage-user",
                         .agent_id = "damage-agent",
                         .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user(text)},
                         .infer = false};
    (void)co_await manager.add(std::move(add));
  }
  co_await manager.aclose();
}

// The first operation's refusal and its constraint, or nothing when it went through.
host::Task<std::optional<std::pair<std::string, std::string>>> first_refusal(MemoryManager& manager) {
  std::optional<std::pair<std::string, std::string>> refused;
  try {
    clients::ListMemoriesArgs list{.user_id = "damage-user", .agent_id = "damage-agent"};
    (void)co_await manager.list_memories(std::move(list));
  } catch (const MemoryOperationError& e) {
    refused = {e.message(), e.debug_info().value("constraint", "")};
  }
  co_await manager.aclose();
  co_return refused;
}

std::string damaged_bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::int64_t damaged_integer(sqlite::Connection& connection, const std::string& sql) {
  return sqlite::as_int(connection.execute(sql).fetchone().value().at(0));
}

// Drops the last entry of the index `index` of the file at `path`, a one-page index: its leaf
// page's cell count (two bytes at offset 3 of the b-tree page header, SQLite's "Database File
// Format", section 1.6 "B-tree Pages") is lowered by one, so one row of the table is missing
// from the index, as in a torn copy. The file is moved out of its write-ahead log first.
void drop_last_index_entry(const fs::path& path, const std::string& index) {
  std::int64_t page_size = 0;
  std::int64_t root = 0;
  {
    auto connection = sqlite::connect(path.string(), std::chrono::seconds(5));
    connection->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    connection->execute("PRAGMA journal_mode=DELETE");
    page_size = damaged_integer(*connection, "PRAGMA page_size");
    root = damaged_integer(*connection, "SELECT rootpage FROM sqlite_master WHERE name = '" + index + "'");
    connection->close();
  }
  ASSERT_GT(root, 1);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  const std::streamoff header = (root - 1) * page_size;
  unsigned char bytes[5] = {};
  file.seekg(header);
  file.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  ASSERT_EQ(bytes[0], 0x0a) << "the index is not one leaf page";
  const unsigned cells = (unsigned{bytes[3]} << 8) | bytes[4];
  ASSERT_GE(cells, 2u);
  const unsigned fewer = cells - 1;
  bytes[3] = static_cast<unsigned char>(fewer >> 8);
  bytes[4] = static_cast<unsigned char>(fewer & 0xff);
  file.seekp(header + 3);
  file.write(reinterpret_cast<const char*>(bytes + 3), 2);
}

class DamagedStoreFiles : public ::testing::Test {
 protected:
  test_support::LoopbackManagerEnv env;
  EngineRoadServers servers;
  test_support::TempDir dir;
};

TEST_F(DamagedStoreFiles, AFileWithABrokenIndexIsRefusedNamedAndLeftAsItWas) {
  struct Case {
    const char* setting;
    const char* file;
    const char* index;
    std::string what;
  };
  for (const Case& c : {Case{"memory store path", "memories.db", "sqlite_autoindex_vector_rows_1", "the memory store file"},
                        Case{"history_db_path", "history.db", "sqlite_autoindex_history_1", "the history file"}}) {
    SCOPED_TRACE(c.setting);
    test_support::TempDir own;
    const fs::path store = own.path() / "memories.db";
    const fs::path history = own.path() / "history.db";
    {
      MemoryManager manager(engine_road_options(servers, "memory", history.string(), store.string()));
      run_task(add_three(manager));
    }
    const fs::path damaged = own.path() / c.file;
    drop_last_index_entry(damaged, c.index);
    const std::string before = damaged_bytes_of(damaged);
    std::optional<std::pair<std::string, std::string>> refused;
    {
      MemoryManager manager(engine_road_options(servers, "memory", history.string(), store.string()));
      refused = run_task(first_refusal(manager));
    }
    ASSERT_TRUE(refused.has_value());
    const std::string& message = refused->first;
    EXPECT_EQ(refused->second, "intact_store_file");
    EXPECT_TRUE(message.starts_with(c.what + " '" + damaged.string() + "' (" + c.setting + ") is damaged")) << message;
    EXPECT_NE(message.find("missing from index " + std::string(c.index)), std::string::npos) << message;
    EXPECT_NE(message.find("nothing was read from it or written to it"), std::string::npos) << message;
    EXPECT_NE(message.find(".backup"), std::string::npos) << message;
    EXPECT_EQ(damaged_bytes_of(damaged), before);
  }
}

}  // namespace
}  // namespace damaged_store_files_test
}  // namespace vesk_memory
