// Retrieval of a 1,000-message conversation from a 1,000,000-row SQLite messages table, with and
// without the optional lookup index, next to one raw SELECT of the same rows. Each retrieval
// benchmark reports `ratio_to_raw_select`: its time per retrieval over the raw SELECT's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "host/event_loop.hpp"
#include "sqlite/connection.hpp"
#include "support/temp_dir.hpp"
#include "vesk_datastore/sql/sqlite_data_store.hpp"
#include "vesk_memory/chat_history_manager/chat_history_manager.hpp"

namespace {

using vesk_memory::chat_history_manager::ChatHistoryManager;

constexpr int ROWS = 1'000'000;
constexpr int PER_CONVERSATION = 1'000;
// Row n goes to conversation n / 1,000, so "c500" owns rows m500000 to m500999, in the middle of
// the table.
const std::string CONVERSATION = "c500";

// Reads the SQL from the source tree, whose root the build passes as VESK_SOURCE_DIR, so the
// benchmark's tables follow the project's own migrations.
std::string migration(const std::string& name) {
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/src/vesk_memory/chat_history_manager/schema/migrations/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The database file, built once per process: 1,000 conversations of 1,000 chained messages.
std::string database(bool with_index) {
  // Static, so both benchmarks and both index variants share one directory; the two file names
  // keep the variants apart.
  static test_support::TempDir dir;
  const std::string path = (dir.path() / (with_index ? "indexed.db" : "plain.db")).string();
  // The library may call a benchmark function several times while it settles the iteration count;
  // this check lets later calls reuse the million rows.
  if (std::filesystem::exists(path)) return path;
  vesk_datastore::SQLiteDataStore store(path);
  store.execute_script(migration("001_chat_history.sqlite.sql"));
  if (with_index) store.execute_script(migration("002_messages_lookup.sqlite.sql"));
  const std::string per = std::to_string(PER_CONVERSATION);
  // SQLite divides integers without remainder: n = 500000 gives id m500000, conversation c500,
  // role user and, as the first of its thousand, parent c500; n = 500001 gives an assistant
  // message whose parent is m500000. Created times lie one second apart, so no two rows tie.
  store.execute_script(
      "WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM seq WHERE n < " + std::to_string(ROWS - 1) +
      ") INSERT INTO messages SELECT 'm' || n, 'c' || (n / " + per + "), 'o1', "
      "CASE WHEN n % 2 = 0 THEN 'user' ELSE 'assistant' END, 'message ' || n, "
      "CASE WHEN n % " + per + " = 0 THEN 'c' || (n / " + per + ") ELSE 'm' || (n - 1) END, "
      "strftime('%Y-%m-%d %H:%M:%S', '2026-01-01', '+' || n || ' seconds') || '.000000', 1, NULL, "
      "'user', '{}' FROM seq");
  // After the bulk insert, as on a database that predates it: existing rows are numbered once.
  store.execute_script(migration("003_messages_insertion_order.sqlite.sql"));
  return path;
}

const std::string RAW_SELECT =
    "SELECT \"id\", \"role\", \"content\", \"parent_id\", \"metadata_\", \"created_time\" FROM \"messages\" "
    "WHERE \"conversation_id\" = ? AND \"is_active\" = ? AND \"organization_id\" = ? "
    "ORDER BY \"created_time\" DESC, \"insertion_order\" DESC";

// Mean seconds of one SELECT over 20 runs, fetching the rows included and opening the connection
// left out.
double raw_select_seconds(const std::string& path) {
  auto connection = sqlite::connect(path);
  constexpr int RUNS = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < RUNS; ++i) {
    auto rows = connection->execute(RAW_SELECT, {CONVERSATION, std::int64_t{1}, std::string("o1")}).fetchall();
    benchmark::DoNotOptimize(rows);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / RUNS;
}

void BM_RawSelect(benchmark::State& state) {
  auto connection = sqlite::connect(database(state.range(0) != 0));
  for (auto _ : state) {
    auto rows = connection->execute(RAW_SELECT, {CONVERSATION, std::int64_t{1}, std::string("o1")}).fetchall();
    benchmark::DoNotOptimize(rows);
  }
}
// Argument 0 selects plain.db, 1 indexed.db.
BENCHMARK(BM_RawSelect)->ArgName("index")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Retrieve(benchmark::State& state) {
  const std::string path = database(state.range(0) != 0);
  // Measured on the same file as the retrievals below, so index:1 is compared with a SELECT that
  // has the index too.
  const double raw = raw_select_seconds(path);
  ChatHistoryManager manager({.data_store = std::make_shared<vesk_datastore::SQLiteDataStore>(path)});
  host::EventLoop loop;
  // A clock of its own, since the ratio needs the elapsed time inside this function; building the
  // file, the raw runs and the manager's construction stay outside it.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto history = loop.run_until_complete(manager.retrieve({.conversation_id = CONVERSATION, .organization_id = "o1"}));
    benchmark::DoNotOptimize(history);
  }
  const double each = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(state.iterations());
  // With 6 ms per retrieval and 4 ms per raw SELECT this reports 1.5.
  state.counters["ratio_to_raw_select"] = each / raw;
  loop.close();
}
BENCHMARK(BM_Retrieve)->ArgName("index")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
