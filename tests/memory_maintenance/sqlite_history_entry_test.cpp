/*
 * Checks what decides whether a SQLite history retention run happens at all: the client it is
 * given, the history path behind that client, and the configuration the path is read from.
 * Table-driven tests cover which paths count as persistent and where a configured path is looked
 * up. Another test checks that different spellings of one file give one scheduler key. The last
 * test runs retention twice through real engine clients, since the first run has to install the
 * tracking before rows can be aged and deleted by the second. Relative paths and HOME depend on
 * process-wide state, so the tests that use them set it through scoped guards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/value.hpp"
#include "mem0/memory/storage.hpp"
#include "sqlite_history_support.hpp"
#include "support/engine_config.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/entry.hpp"

namespace vesk_memory::memory_maintenance {
namespace sqlite_history_entry_test {
namespace {

using host::Value;
using testing_support::HistoryReader;
using vesk_core::LogLevel;

const std::string LOGGER = "vesk_memory.memory_maintenance.sqlite_history";

// An in-process engine client with its history at `history_db_path` and its memories in the
// engine's own in-process store; nothing reaches the model stand-in unless memories are added.
struct EngineClient {
  // The 8 here has to agree with the dims and the vector store size passed in make(). Clients keep
  // this server's URL, so the EngineClient should be declared before them and thus outlive them.
  test_support::OpenAIServer openai{{.dimensions = 8, .api_key = "sk-test"}};

  // Each call builds a new config and a new client, so two calls with one path give separate
  // clients on the same history file. The last test relies on this.
  std::shared_ptr<clients::Mem0SDKClient> make(const std::string& history_db_path) const {
    Value config = test_support::engine_config({.openai_base_url = openai.base_url(),
                                                .dims = 8,
                                                .vector_store = test_support::memory_vector_store(8),
                                                .history_db_path = history_db_path});
    return std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = std::move(config)});
  }
};

// Runs the test in `dir` and returns to the previous working directory afterwards.
class ScopedWorkingDirectory {
 public:
  // The old directory is read in the initialiser, before the body changes it; the other way round
  // the destructor would return to `dir` itself.
  explicit ScopedWorkingDirectory(const std::filesystem::path& dir) : _previous(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // Declare the guard after the TempDir it enters: locals are destroyed in reverse order, so the
  // process leaves the directory before the TempDir object goes.
  ~ScopedWorkingDirectory() { std::filesystem::current_path(_previous); }

 private:
  std::filesystem::path _previous;
};

// Which client a run gets, and what the entry makes of it.
struct ClientCase {
  // Becomes part of the GoogleTest name, so it must be unique within the suite and made of letters
  // and digits.
  const char* name;
  std::optional<std::string> engine_history_path;  // absent: an HTTP client, no engine
  // Compared in full, level and text, for skipped cases only. A run that goes ahead logs a cutoff
  // taken from the clock, so its case leaves this empty and the test matches a prefix instead.
  std::vector<test_support::LogLine> lines;
  bool skipped;
};

class SQLiteHistoryEntryClients : public ::testing::TestWithParam<ClientCase> {};

// A skipped case must return a result with nothing but `skipped` set and log exactly its listed
// lines. Any other case must have set up the lifecycle tracking and logged one finished line.
TEST_P(SQLiteHistoryEntryClients, AreRunOrSkippedWithTheirLine) {
  EngineClient engine;
  test_support::HttpServer server;
  test_support::TempDir dir;
  ScopedWorkingDirectory cwd(dir.path());  // relative history paths land here
  std::shared_ptr<clients::BaseMemoryClient> client;
  // Tests whether a path is present, not what it holds: the three-blank path still gets an engine
  // client, and it is the entry that turns it down.
  if (GetParam().engine_history_path) {
    client = engine.make(*GetParam().engine_history_path);
  } else {
    client = std::make_shared<clients::Mem0Client>(clients::Mem0Client::Options{.api_key = "k", .host = server.base_url()});
  }
  // Starts after the client is built and before the run, so the exact line counts below cover the
  // run alone.
  test_support::LogCapture logs{LOGGER};
  const SQLiteHistoryRetentionRunResult result = test_support::run_task(run_mem0_sqlite_history_retention(client, 1));

  if (GetParam().skipped) {
    EXPECT_EQ(result, SQLiteHistoryRetentionRunResult{.skipped = true});
    EXPECT_EQ(logs.level_lines(), GetParam().lines);
  } else {
    EXPECT_FALSE(result.skipped);
    EXPECT_TRUE(result.initialized_lifecycle);
    // An assertion that stops the test, because the next check indexes the first line.
    ASSERT_EQ(logs.level_lines().size(), 1u);
    // The path is expected untrimmed: for " :memory:" the line reads "database_path= :memory:
    // cutoff=". A case that is not skipped must have an engine path, as the optional is
    // dereferenced here.
    EXPECT_TRUE(logs.level_lines()[0].text.starts_with("mem0_sqlite_history_retention_finished database_path=" +
                                                       *GetParam().engine_history_path + " cutoff="));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SQLiteHistoryEntryClients,
    ::testing::Values(
        // Only a started engine shows its in-memory history; an unstarted one would be unsupported.
        ClientCase{"InMemoryEngineHistory",
                   ":memory:",
                   {{LogLevel::debug, "mem0_sqlite_history_retention_skipped reason=in_memory_database"}},
                   true},
        ClientCase{"HttpClient",
                   std::nullopt,
                   {{LogLevel::warning,
                     "mem0_sqlite_history_retention_skipped reason=unsupported_database database_path=None"}},
                   true},
        ClientCase{"BlankEnginePath",
                   "   ",
                   {{LogLevel::warning,
                     "mem0_sqlite_history_retention_skipped reason=unsupported_database database_path=   "}},
                   true},
        ClientCase{"BlankBeforeInMemoryIsAFile", " :memory:", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PathCase {
  const char* name;
  std::optional<std::string> path;
  bool persistent;
};

class SQLiteHistoryPersistentPaths : public ::testing::TestWithParam<PathCase> {};

// Only the path text varies between cases. The connection is an in-memory one throughout, so a
// true answer for "/srv/mem/history.db" shows that the decision follows the text and that the file
// need not exist.
TEST_P(SQLiteHistoryPersistentPaths, AreNonBlankTextsOtherThanExactlyInMemory) {
  EXPECT_EQ(_is_persistent_path(GetParam().path), GetParam().persistent);
  // The lock takes a shared owner and a reference to the mutex; passing the same mutex as both
  // keeps it alive for as long as the lock.
  auto mutex = std::make_shared<std::mutex>();
  auto lock = std::make_shared<SQLiteConnectionLock>(mutex, *mutex);
  auto conn = sqlite::connect(":memory:");
  EXPECT_EQ(_is_supported_sqlite_database(conn, lock, GetParam().path), GetParam().persistent);
  // A missing connection or a missing lock is enough on its own to refuse, even when the path is
  // persistent.
  EXPECT_FALSE(_is_supported_sqlite_database(nullptr, lock, GetParam().path));
  EXPECT_FALSE(_is_supported_sqlite_database(conn, nullptr, GetParam().path));
}

INSTANTIATE_TEST_SUITE_P(Cases, SQLiteHistoryPersistentPaths,
                         ::testing::Values(PathCase{"Absent", std::nullopt, false}, PathCase{"Empty", "", false},
                                         PathCase{"Blanks", " \t ", false}, PathCase{"InMemory", ":memory:", false},
                                         PathCase{"BlankThenInMemory", " :memory:", true},
                                         PathCase{"File", "/srv/mem/history.db", true},
                                         PathCase{"Home", "~/data/history.db", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ConfigCase {
  const char* name;
  builder::MemoryConfigInput config;
  // Absent means that the configuration names no persistent history file, whether the key is
  // missing, blank, in-memory or not text.
  std::optional<std::string> expected;
};

// The first argument is an empty map, so a path found in the result can only have come from the
// backend options.
builder::MemoryManagerConfig manager_config(Value backend_options) {
  return builder::MemoryManagerConfig(Value::map({}), "mem0", backend_options);
}

class SQLiteHistoryConfiguredPath : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(SQLiteHistoryConfiguredPath, IsReadFromBackendOptionsOrTheTopLevel) {
  EXPECT_EQ(resolve_persistent_mem0_history_db_path(GetParam().config), GetParam().expected);
}

// A plain map is read at its top level only, so a path nested under "vector_store" is not found,
// and the number 5 is not turned into text. "~/data/history.db" comes back unexpanded; the home
// directory is resolved later, in the scheduler key.
INSTANTIATE_TEST_SUITE_P(
    Cases, SQLiteHistoryConfiguredPath,
    ::testing::Values(
        ConfigCase{"Absent", std::monostate{}, std::nullopt},
        ConfigCase{"ConfigWithoutKey", manager_config(Value::map({{"version", "v1.1"}})), std::nullopt},
        ConfigCase{"ConfigInMemory", manager_config(Value::map({{"history_db_path", ":memory:"}})), std::nullopt},
        ConfigCase{"ConfigEmpty", manager_config(Value::map({{"history_db_path", ""}})), std::nullopt},
        ConfigCase{"ConfigBlanks", manager_config(Value::map({{"history_db_path", "   "}})), std::nullopt},
        ConfigCase{"ConfigHomePathUnchanged", manager_config(Value::map({{"history_db_path", "~/data/history.db"}})),
                   "~/data/history.db"},
        ConfigCase{"MapTopLevel", Value::map({{"history_db_path", "/srv/mem/history.db"}}), "/srv/mem/history.db"},
        ConfigCase{"MapNestedOnly", Value::map({{"vector_store", Value::map({{"history_db_path", "/x.db"}})}}),
                   std::nullopt},
        ConfigCase{"MapNumber", Value::map({{"history_db_path", 5}}), std::nullopt},
        ConfigCase{"NotAMap", Value("history.db"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SQLiteHistorySchedulerKey, NamesOneFileHoweverItsPathIsWritten) {
  test_support::TempDir dir;
  // The expected keys are built from this root, and the key has its links resolved. If the
  // temporary directory were itself reached through a link, an unresolved root would not match.
  const std::filesystem::path root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directory_symlink(root / "data", root / "link");
  test_support::ScopedEnv env{{"HOME", (root / "home").string()}};
  ScopedWorkingDirectory cwd(root);

  // No h.db is created anywhere in this test, so the key has to be resolvable before the history
  // file exists.
  EXPECT_EQ(build_sqlite_history_scheduler_key("~/h.db"), "sqlite-history:" + (root / "home" / "h.db").string());
  EXPECT_EQ(build_sqlite_history_scheduler_key("data/../h.db"), build_sqlite_history_scheduler_key("h.db"));
  EXPECT_EQ(build_sqlite_history_scheduler_key("h.db"), "sqlite-history:" + (root / "h.db").string());
  EXPECT_EQ(build_sqlite_history_scheduler_key("link/h.db"), build_sqlite_history_scheduler_key("data/h.db"));
  EXPECT_EQ(build_sqlite_history_scheduler_key((root / "link" / "h.db").string()),
            "sqlite-history:" + (root / "data" / "h.db").string());
}

TEST(SQLiteHistoryEntry, ThroughTheEngineClientOnlyRowsPastThePeriodGo) {
  EngineClient engine;
  test_support::TempDir dir;
  const std::string path = (dir.path() / "history.db").string();
  test_support::LogCapture logs{LOGGER};

  auto first_client = engine.make(path);
  // Run on a fresh file to install the lifecycle table and its triggers. Without it the rows added
  // below would get no recorded time for the UPDATE to move back.
  const SQLiteHistoryRetentionRunResult first = test_support::run_task(run_mem0_sqlite_history_retention(first_client, 1));
  EXPECT_TRUE(first.initialized_lifecycle);
  EXPECT_FALSE(first.skipped);

  // The engine writes its history (the run's engine is released with its loop, so through a
  // manager of its own); three days later two of the rows are past the period.
  auto history = std::make_shared<mem0::SQLiteManager>(path);
  for (const char* memory_id : {"m1", "m2", "m3", "m4"}) history->add_history(memory_id, std::nullopt, "text", "ADD");
  HistoryReader reader{path};
  // Writes the text shape the insert trigger uses, milliseconds padded with "000Z". With a one-day
  // period m1 and m3, now three days old, are due, while m2 and m4 keep their fresh times.
  reader.sql("UPDATE vesk_memory_history_lifecycle SET recorded_at = strftime('%Y-%m-%dT%H:%M:%f000Z', 'now', "
             "'-3 days') WHERE history_id IN (SELECT id FROM history WHERE memory_id IN ('m1', 'm3'))");

  // A run rebuilds its client, as the scheduler does.
  auto second_client = engine.make(path);
  const SQLiteHistoryRetentionRunResult second =
      test_support::run_task(run_mem0_sqlite_history_retention(second_client, 1));
  EXPECT_EQ(second.deleted_history_rows, 2);
  std::vector<std::string> kept;
  for (const sqlite::Row& row : reader.sql("SELECT memory_id FROM history ORDER BY memory_id"))
    kept.push_back(sqlite::as_text(row[0]));
  EXPECT_EQ(kept, (std::vector<std::string>{"m2", "m4"}));
  // One finished line from each of the two runs; the capture was opened before the first.
  EXPECT_EQ(logs.texts(LogLevel::info).size(), 2u);
}

}  // namespace
}  // namespace sqlite_history_entry_test
}  // namespace vesk_memory::memory_maintenance
