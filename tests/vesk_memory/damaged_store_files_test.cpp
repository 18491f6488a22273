// A store file or history file with a broken index (what a plain copy of a live file may hold)
// is refused when the engine starts on it: MemoryOperationError naming the file, the check that
// found it (SQLite's integrity or quick check, or the store's rows counted against their index)
// and what to do, and the file left byte for byte as it was.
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

// The file at `path` moved out of its write-ahead log into its rollback journal, so SQLite's
// statements and the tests' own page writes all reach the file itself; its page size.
std::int64_t out_of_log(const fs::path& path) {
  auto connection = sqlite::connect(path.string(), std::chrono::seconds(5));
  connection->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  connection->execute("PRAGMA journal_mode=DELETE");
  const std::int64_t page_size = damaged_integer(*connection, "PRAGMA page_size");
  connection->close();
  return page_size;
}

// The page of the file at `path` where the b-tree `name` (an index) starts: one leaf page in
// these small files.
std::int64_t root_page_of(const fs::path& path, const std::string& name) {
  auto connection = sqlite::connect(path.string(), std::chrono::seconds(5));
  const std::int64_t root =
      damaged_integer(*connection, "SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'");
  connection->close();
  return root;
}

std::string page_bytes(const fs::path& path, std::int64_t page, std::int64_t page_size) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(page_size), '\0');
  file.seekg((page - 1) * page_size);
  file.read(bytes.data(), page_size);
  return bytes;
}

void write_page(const fs::path& path, std::int64_t page, std::int64_t page_size, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((page - 1) * page_size);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A torn copy: `sql` (a write of one row) runs on the file, then the index's page is put back
// as it was before, so the table and its index come from two states of the file. Every page is
// whole and well formed (SQLite's "Database File Format", section 1.6 "B-tree Pages"): only
// the index against its table shows the tear.
void tear_index(const fs::path& path, const std::string& index, const std::string& sql) {
  const std::int64_t page_size = out_of_log(path);
  const std::int64_t root = root_page_of(path, index);
  ASSERT_GT(root, 1);
  const std::string before = page_bytes(path, root, page_size);
  ASSERT_EQ(static_cast<unsigned char>(before[0]), 0x0a) << "the index is not one leaf page";
  {
    auto connection = sqlite::connect(path.string(), std::chrono::seconds(5));
    connection->execute(sql);
    connection->close();
  }
  write_page(path, root, page_size, before);
}

// Drops the last entry of the index's one leaf page: its cell count (two bytes at offset 3 of
// the b-tree page header, section 1.6) lowered by one, the entry's bytes left where they were.
void drop_last_index_entry(const fs::path& path, const std::string& index) {
  const std::int64_t page_size = out_of_log(path);
  const std::int64_t root = root_page_of(path, index);
  ASSERT_GT(root, 1);
  std::string bytes = page_bytes(path, root, page_size);
  ASSERT_EQ(static_cast<unsigned char>(bytes[0]), 0x0a) << "the index is not one leaf page";
  const unsigned cells = (unsigned{static_cast<unsigned char>(bytes[3])} << 8) | static_cast<unsigned char>(bytes[4]);
  ASSERT_GE(cells, 2u);
  const unsigned fewer = cells - 1;
  bytes[3] = static_cast<char>(fewer >> 8);
  bytes[4] = static_cast<char>(fewer & 0xff);
  write_page(path, root, page_size, bytes);
}

class DamagedStoreFiles : public ::testing::Test {
 protected:
  test_support::LoopbackManagerEnv env;
  EngineRoadServers servers;
  test_support::TempDir dir;
};

TEST_F(DamagedStoreFiles, AFileWithABrokenIndexIsRefusedNamedAndLeftAsItWas) {
  enum class Damage { row_added_under_old_index, row_deleted_under_old_index, index_entry_dropped };
  struct Case {
    const char* setting;
    const char* file;
    const char* index;
    Damage damage;
    std::string what;
    // What the message names: the check that found it and its finding.
    std::string check;
    std::string finding;
  };
  const std::string store_index = "sqlite_autoindex_vector_rows_1";
  const std::string history_index = "sqlite_autoindex_history_1";
  const std::string collection = std::string("collection '") + test_support::ENGINE_ROAD_COLLECTION + "'";
  const Case cases[] = {
      // The store's rows are counted against the key index as the open reads them.
      {"memory store path", "memories.db", "sqlite_autoindex_vector_rows_1", Damage::row_added_under_old_index,
       "the memory store file", "its rows read against their index",
       "1 of the 4 rows of " + collection + " missing from index " + store_index + " (it holds 3)"},
      {"memory store path", "memories.db", "sqlite_autoindex_vector_rows_1", Damage::row_deleted_under_old_index,
       "the memory store file", "its rows read against their index",
       "index " + store_index + " holds 3 entries for the 2 rows of " + collection},
      {"memory store path", "memories.db", "sqlite_autoindex_vector_rows_1", Damage::index_entry_dropped,
       "the memory store file", "SQLite's quick check", "Fragmentation of"},
      // The store file's smaller tables are checked whole.
      {"memory store path", "memories.db", "sqlite_autoindex_store_records_1", Damage::row_added_under_old_index,
       "the memory store file", "SQLite's integrity check", "missing from index sqlite_autoindex_store_records_1"},
      {"history_db_path", "history.db", "sqlite_autoindex_history_1", Damage::row_added_under_old_index,
       "the history file", "SQLite's integrity check", "missing from index " + history_index},
      {"history_db_path", "history.db", "sqlite_autoindex_history_1", Damage::row_deleted_under_old_index,
       "the history file", "SQLite's integrity check", "wrong # of entries in index " + history_index},
      {"history_db_path", "history.db", "sqlite_autoindex_history_1", Damage::index_entry_dropped,
       "the history file", "SQLite's integrity check", "missing from index " + history_index},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + ", " + c.finding);
    test_support::TempDir own;
    const fs::path store = own.path() / "memories.db";
    const fs::path history = own.path() / "history.db";
    {
      MemoryManager manager(engine_road_options(servers, "memory", history.string(), store.string()));
      run_task(add_three(manager));
    }
    const fs::path damaged = own.path() / c.file;
    const std::string index = c.index;
    const std::string table = index == store_index ? "vector_rows" : index == history_index ? "history" : "store_records";
    switch (c.damage) {
      case Damage::row_added_under_old_index:
        if (table == "store_records") {
          tear_index(damaged, c.index, "INSERT INTO store_records (name, value) VALUES ('torn', 'x')");
          break;
        }
        tear_index(damaged, c.index,
                   table == "vector_rows"
                       ? "INSERT INTO vector_rows (collection, id, seq, vector, payload) "
                         "SELECT collection, id || '-torn', seq + 1000, vector, payload FROM vector_rows LIMIT 1"
                       : "INSERT INTO history (id, memory_id, old_memory, new_memory, event, created_at, updated_at, "
                         "is_deleted, actor_id, role) SELECT id || '-torn', memory_id, old_memory, new_memory, event, "
                         "created_at, updated_at, is_deleted, actor_id, role FROM history LIMIT 1");
        break;
      case Damage::row_deleted_under_old_index:
        tear_index(damaged, c.index, "DELETE FROM " + table + " WHERE rowid = (SELECT max(rowid) FROM " + table + ")");
        break;
      case Damage::index_entry_dropped:
        drop_last_index_entry(damaged, c.index);
        break;
    }
    const std::string before = damaged_bytes_of(damaged);
    std::optional<std::pair<std::string, std::string>> refused;
    {
      MemoryManager manager(engine_road_options(servers, "memory", history.string(), store.string()));
      refused = run_task(first_refusal(manager));
    }
    ASSERT_TRUE(refused.has_value());
    const std::string& message = refused->first;
    EXPECT_EQ(refused->second, "intact_store_file");
    EXPECT_TRUE(message.starts_with(c.what + " '" + damaged.string() + "' (" + c.setting + ") is damaged (" + c.check +
                                    ": "))
        << message;
    EXPECT_NE(message.find(c.finding), std::string::npos) << message;
    EXPECT_NE(message.find("nothing was read from it or written to it"), std::string::npos) << message;
    EXPECT_NE(message.find(".backup"), std::string::npos) << message;
    EXPECT_EQ(damaged_bytes_of(damaged), before);
  }
}

}  // namespace
}  // namespace damaged_store_files_test
}  // namespace vesk_memory
