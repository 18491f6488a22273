// A new user's mistakes with store paths, each named where it would otherwise lose or misplace
// data without a word: a blank memory store path is refused naming the key; "~" means the home
// directory in every path setting; another program's SQLite file is refused naming why, left
// byte for byte as it was, while an empty new file and a file the library made keep working.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/task.hpp"
#include "sqlite/connection.hpp"
#include "support/engine_roads.hpp"
#include "support/env.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace store_path_mistakes_test {
namespace {

namespace fs = std::filesystem;
using test_support::EngineRoadServers;
using test_support::engine_road_options;
using test_support::run_task;

constexpr const char* PATH_USER = "path-user";
constexpr const char* PATH_AGENT = "path-agent";

host::Task<std::size_t> add_and_count(MemoryManager& manager) {
  clients::AddArgs add{.user_id = PATH_USER,
                       .agent_id = PATH_AGENT,
                       .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("likes tea")},
                       .infer = false};
  (void)co_await manager.add(std::move(add));
  clients::ListMemoriesArgs list{.user_id = PATH_USER, .agent_id = PATH_AGENT};
  const std::size_t count = (co_await manager.list_memories(std::move(list))).size();
  co_await manager.aclose();
  co_return count;
}

// The first operation's refusal, or nothing when it went through.
host::Task<std::optional<std::string>> first_refusal(MemoryManager& manager) {
  std::optional<std::string> refused;
  try {
    clients::AddArgs add{.user_id = PATH_USER,
                         .agent_id = PATH_AGENT,
                         .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("likes tea")},
                         .infer = false};
    (void)co_await manager.add(std::move(add));
  } catch (const MemoryOperationError& e) {
    refused = e.message();
    EXPECT_EQ(e.debug_info().value("constraint", ""), "library_tables_only");
  }
  co_await manager.aclose();
  co_return refused;
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Another program's database: one table of its own, one row.
fs::path foreign_database(const fs::path& dir) {
  const fs::path path = dir / "app.db";
  auto connection = sqlite::connect(path.string(), std::chrono::seconds(5));
  connection->execute("CREATE TABLE customers (name TEXT)");
  connection->execute("CREATE TABLE orders (id INTEGER)");
  connection->execute("INSERT INTO customers VALUES ('ada')");
  connection->close();
  return path;
}

class StorePathMistakes : public ::testing::Test {
 protected:
  test_support::LoopbackManagerEnv env;
  EngineRoadServers servers;
  test_support::TempDir dir;
};

TEST_F(StorePathMistakes, ABlankMemoryStorePathIsRefusedNamingTheKey) {
  for (const std::string blank : {"", "   "}) {
    SCOPED_TRACE("'" + blank + "'");
    std::optional<std::string> refused;
    try {
      MemoryManager manager(engine_road_options(servers, "memory", std::nullopt, blank));
    } catch (const MemoryConfigurationError& e) {
      refused = e.message();
      EXPECT_EQ(e.debug_info().value("problem", ""), "blank");
    }
    EXPECT_EQ(refused, "memory_store.config.path: must be a file path, got '" + blank +
                           "'; leave it out to keep the memories in memory only (gone when the process ends)");
  }
}

// "~/..." in the memory store path and in the history path alike is the home directory, never
// a folder named "~" in the working directory.
TEST_F(StorePathMistakes, TildeIsTheHomeDirectoryInEveryPathSetting) {
  const fs::path home = dir.path() / "home";
  const fs::path work = dir.path() / "work";
  fs::create_directories(home);
  fs::create_directories(work);
  test_support::ScopedEnv home_env{{"HOME", home.string()}};
  const fs::path before = fs::current_path();
  fs::current_path(work);
  {
    MemoryManager manager(engine_road_options(servers, "memory", "~/mem/history.db", "~/mem/memories.db"));
    EXPECT_EQ(run_task(add_and_count(manager)), 1u);
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(home / "mem" / "memories.db"));
  EXPECT_TRUE(fs::exists(home / "mem" / "history.db"));
  EXPECT_FALSE(fs::exists(work / "~"));
}

// Another program's database named as either file is refused before anything is written to it;
// the error names the file, the setting and the tables found.
TEST_F(StorePathMistakes, AnotherProgramsDatabaseIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* name;
    bool as_history;
    std::string what;
  };
  for (const Case& c : {Case{"memory store path", false, "the memory store file"},
                        Case{"history_db_path", true, "the history file"}}) {
    SCOPED_TRACE(c.name);
    test_support::TempDir own;
    const fs::path foreign = foreign_database(own.path());
    const std::string before = bytes_of(foreign);
    const std::optional<std::string> history =
        c.as_history ? std::optional<std::string>(foreign.string()) : std::nullopt;
    const std::optional<std::string> store = c.as_history ? std::nullopt : std::optional<std::string>(foreign.string());
    {
      MemoryManager manager(engine_road_options(servers, "memory", history, store));
      EXPECT_EQ(run_task(first_refusal(manager)),
                c.what + " '" + foreign.string() + "' (" + c.name +
                    ") holds tables of another program ('customers', 'orders'), so nothing was written to it; give a "
                    "path to a new file, or to one the library made");
    }
    EXPECT_EQ(bytes_of(foreign), before);
    EXPECT_FALSE(fs::exists(foreign.string() + "-wal"));
  }
}

// An empty file made for the store, and the files the library made in an earlier run, are the
// library's own: both keep working.
TEST_F(StorePathMistakes, AnEmptyNewFileAndTheLibrarysOwnFilesKeepWorking) {
  const fs::path store = dir.path() / "memories.db";
  const fs::path history = dir.path() / "history.db";
  std::ofstream(store).close();
  std::ofstream(history).close();
  {
    MemoryManager manager(engine_road_options(servers, "memory", history.string(), store.string()));
    EXPECT_EQ(run_task(add_and_count(manager)), 1u);
  }
  {
    MemoryManager manager(engine_road_options(servers, "memory", history.string(), store.string()));
    EXPECT_EQ(run_task(add_and_count(manager)), 2u);
  }
}

}  // namespace
}  // namespace store_path_mistakes_test
}  // namespace vesk_memory
