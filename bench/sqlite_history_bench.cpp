// SQLite history retention over 1M engine history rows (engine schema, WAL, every row past the
// period): the pass's deletion throughput as a ratio to plain "BEGIN IMMEDIATE; DELETE FROM
// history WHERE id IN (1000 ids); COMMIT" batches on the same rows without companion objects,
// the longest time the pass holds the engine's lock, and a 1M-row legacy backfill. Then the
// engine's own history writes while a pass over 100k rows runs on a worker connection, as a
// ratio to the same writes without a pass.
// BM_RetentionBacklog: a backlog of 500,000 engine history rows past the period beside 20,000
// kept ones (random ids, texts of a typical memory's length); the pass's write-ahead log at its
// largest ("wal_peak_mb", read after every batch and at the end), the file before and after
// ("file_before_mb", "file_after_mb") and what the kept rows take in a fresh copy of the file
// ("kept_rows_mb"). /0: a file made by this version (incremental vacuum); /1: one made by an
// earlier version (auto_vacuum off), which the pass moves over by one VACUUM.
// Measured (release build, load 6-13 on 8 shared cores), one run each:
//   /0: wal_peak_mb 10.6, file_before_mb 286.1, file_after_mb 11.8, kept_rows_mb 10.7 (pass 64 s)
//   /1: wal_peak_mb 10.1, file_before_mb 285.8, file_after_mb 10.7, kept_rows_mb 10.7 (pass 74 s)
// Before the checkpoint after each batch and the pages given back, a backlog of 540,489 rows
// left a log of 71 MB, and the file kept its size after any pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/clock.hpp"
#include "scoped_bench_dir.hpp"
#include "host/uuid.hpp"
#include "mem0/memory/storage.hpp"
#include "sqlite/connection.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/store.hpp"

namespace {

using vesk_memory::memory_maintenance::Mem0SQLiteHistoryRetentionStore;
using vesk_memory::memory_maintenance::SQLiteConnectionLock;
using Clock = std::chrono::steady_clock;

constexpr int ROWS = 1'000'000;
constexpr int PLAIN_BATCH = 1000;

std::string history_id(int i) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "h%07d", i);
  return buffer;
}

// A fresh engine history file in its own directory.
struct BenchFile {
  BenchFile() {
    path = (dir.path() / "history.db").string();
    engine = std::make_shared<mem0::SQLiteManager>(path);
  }
  ~BenchFile() { engine->close(); }

  void insert_rows(int count = ROWS) const {
    auto& conn = *engine->connection();
    conn.execute("BEGIN");
    std::vector<sqlite::Params> rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i)
      rows.push_back({history_id(i), std::string("m") + std::to_string(i % 1000), std::string("ADD"),
                      std::string("new memory text of a typical length for one fact")});
    conn.executemany("INSERT INTO history (id, memory_id, event, new_memory) VALUES (?, ?, ?, ?)", rows);
    conn.commit();
  }

  // The companion schema installed through `lock`, then `count` rows recorded long past any
  // period: a pass deletes them all.
  void fill_past_the_period(const std::shared_ptr<SQLiteConnectionLock>& lock, int count = ROWS) const {
    Mem0SQLiteHistoryRetentionStore setup({.connection = engine->connection(), .lock = lock, .database_path = path});
    setup._ensure_lifecycle_support();
    insert_rows(count);
    engine->connection()->execute(
        "UPDATE vesk_memory_history_lifecycle SET recorded_at = '2001-01-01T00:00:00.000000Z'");
  }

  bench::ScopedBenchDir dir{"vesk_history_bench"};
  std::string path;
  std::shared_ptr<mem0::SQLiteManager> engine;
};

// The engine's lock, measuring the longest hold.
class TimedLock : public SQLiteConnectionLock {
 public:
  explicit TimedLock(std::shared_ptr<mem0::SQLiteManager> engine) : SQLiteConnectionLock(engine, engine->_lock()) {}
  void lock() override {
    SQLiteConnectionLock::lock();
    _since = Clock::now();
  }
  void unlock() override {
    longest = std::max(longest, Clock::now() - _since);
    SQLiteConnectionLock::unlock();
  }
  Clock::duration longest{};

 private:
  Clock::time_point _since;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_HistoryRetentionDeletion(benchmark::State& state) {
  for (auto _ : state) {
    double plain_seconds = 0;
    {
      BenchFile plain;
      plain.insert_rows();
      auto& conn = *plain.engine->connection();
      const auto start = Clock::now();
      for (int first = 0; first < ROWS; first += PLAIN_BATCH) {
        std::string sql = "DELETE FROM history WHERE id IN (";
        sqlite::Params ids;
        for (int i = first; i < first + PLAIN_BATCH; ++i) {
          sql += i == first ? "?" : ", ?";
          ids.push_back(history_id(i));
        }
        sql += ")";
        conn.execute("BEGIN IMMEDIATE");
        conn.execute(sql, ids);
        conn.commit();
      }
      plain_seconds = seconds(Clock::now() - start);
    }

    BenchFile file;
    auto lock = std::make_shared<TimedLock>(file.engine);
    Mem0SQLiteHistoryRetentionStore store(
        {.connection = file.engine->connection(), .lock = lock, .database_path = file.path});
    file.fill_past_the_period(lock);
    lock->longest = {};
    const auto start = Clock::now();
    const auto result = store.run({.retention_days = 1});
    const double pass_seconds = seconds(Clock::now() - start);
    if (result.deleted_history_rows != ROWS) state.SkipWithError("the pass did not delete every row");

    state.SetIterationTime(pass_seconds);
    state.counters["pass_rows_per_s"] = ROWS / pass_seconds;
    state.counters["plain_rows_per_s"] = ROWS / plain_seconds;
    state.counters["pass_to_plain_throughput"] = plain_seconds / pass_seconds;
    state.counters["longest_lock_hold_ms"] = seconds(lock->longest) * 1000;
  }
}
BENCHMARK(BM_HistoryRetentionDeletion)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_HistoryRetentionLegacyBackfill(benchmark::State& state) {
  for (auto _ : state) {
    BenchFile file;
    file.insert_rows();  // before the triggers exist: every row is legacy
    auto lock = std::make_shared<TimedLock>(file.engine);
    Mem0SQLiteHistoryRetentionStore store(
        {.connection = file.engine->connection(), .lock = lock, .database_path = file.path});
    const auto start = Clock::now();
    const auto result = store.run({.retention_days = 1});
    const double pass_seconds = seconds(Clock::now() - start);
    if (result.backfilled_history_rows != ROWS) state.SkipWithError("the pass did not backfill every row");

    state.SetIterationTime(pass_seconds);
    state.counters["backfill_rows_per_s"] = ROWS / pass_seconds;
    state.counters["longest_lock_hold_ms"] = seconds(lock->longest) * 1000;
  }
}
BENCHMARK(BM_HistoryRetentionLegacyBackfill)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr int ENGINE_PASS_ROWS = 100'000;

// The engine's writes for `duration`, on the calling thread, until `stop` is set when given.
int engine_writes(mem0::SQLiteManager& engine, const std::atomic<bool>* stop, Clock::duration duration) {
  int writes = 0;
  const auto end = Clock::now() + duration;
  while (stop ? !stop->load() : Clock::now() < end) {
    engine.add_history("m-live", std::nullopt, std::string("a fact the engine records now"), "ADD", {});
    ++writes;
  }
  return writes;
}

void BM_EngineWritesDuringHistoryPass(benchmark::State& state) {
  for (auto _ : state) {
    BenchFile file;
    auto lock = std::make_shared<TimedLock>(file.engine);
    file.fill_past_the_period(lock, ENGINE_PASS_ROWS);

    // The pass as the scheduler runs it: a worker connection of its own, under the engine's lock.
    std::atomic<bool> done{false};
    double pass_seconds = 0;
    std::int64_t deleted = 0;
    std::thread pass([&] {
      auto connection = vesk_memory::memory_maintenance::_open_sqlite_maintenance_connection(file.path);
      Mem0SQLiteHistoryRetentionStore store({.connection = connection, .lock = lock, .database_path = file.path});
      const auto start = Clock::now();
      deleted = store.run({.retention_days = 1}).deleted_history_rows;
      pass_seconds = seconds(Clock::now() - start);
      connection->close();
      done = true;
    });
    const int during = engine_writes(*file.engine, &done, {});
    pass.join();
    if (deleted != ENGINE_PASS_ROWS) state.SkipWithError("the pass did not delete every row");
    const auto alone_for = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pass_seconds));
    const int alone = engine_writes(*file.engine, nullptr, alone_for);

    state.SetIterationTime(pass_seconds);
    state.counters["writes_per_s_during_pass"] = during / pass_seconds;
    state.counters["writes_per_s_alone"] = alone / pass_seconds;
    state.counters["during_to_alone"] = static_cast<double>(during) / alone;
    state.counters["pass_rows_per_s"] = ENGINE_PASS_ROWS / pass_seconds;
  }
}
BENCHMARK(BM_EngineWritesDuringHistoryPass)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

// BM_HistoryPassBesideWriters/<writers>: the pass as the scheduler runs it (a worker connection of
// its own under the engine's lock) over 1,000,000 rows past the period, with `writers` threads
// writing the engine's history beside it all along; "pass_s" against /0 is what the writers cost
// the pass, "writes_per_s" what they got through.
// Measured (release build, the machine's disk, 8 shared cores at a load of 8-17, one run each):
// /0 200 s; /4 279 s, the writers 4,820 rows a second.
void BM_HistoryPassBesideWriters(benchmark::State& state) {
  const auto writers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    BenchFile file;
    auto lock = std::make_shared<TimedLock>(file.engine);
    file.fill_past_the_period(lock);

    std::atomic<bool> done{false};
    std::atomic<int> writes{0};
    std::vector<std::thread> writing;
    for (int w = 0; w < writers; ++w)
      writing.emplace_back([&] { writes += engine_writes(*file.engine, &done, {}); });
    auto connection = vesk_memory::memory_maintenance::_open_sqlite_maintenance_connection(file.path);
    Mem0SQLiteHistoryRetentionStore store({.connection = connection, .lock = lock, .database_path = file.path});
    const auto start = Clock::now();
    const std::int64_t deleted = store.run({.retention_days = 1}).deleted_history_rows;
    const double pass_seconds = seconds(Clock::now() - start);
    done = true;
    for (std::thread& writer : writing) writer.join();
    connection->close();
    if (deleted != ROWS) state.SkipWithError("the pass did not delete every row");

    state.SetIterationTime(pass_seconds);
    state.counters["pass_s"] = pass_seconds;
    state.counters["pass_rows_per_s"] = ROWS / pass_seconds;
    state.counters["writes_per_s"] = writes / pass_seconds;
  }
}
BENCHMARK(BM_HistoryPassBesideWriters)->Arg(0)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

namespace {

constexpr int BACKLOG_ROWS = 500'000;
constexpr int BACKLOG_KEPT_ROWS = 20'000;

std::uintmax_t backlog_size(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// `count` rows of the engine's shape, in transactions of 10,000.
void backlog_rows(sqlite::Connection& conn, int count) {
  const std::string text = "The guest prefers green tea in the afternoon and a quiet table by the window";
  for (int first = 0; first < count; first += 10'000) {
    std::vector<sqlite::Params> rows;
    for (int i = first; i < std::min(count, first + 10'000); ++i) {
      rows.push_back({host::uuid4(), host::uuid4(), text + " (" + std::to_string(i) + ")", text, std::string("UPDATE"),
                      std::string("2026-12-14T00:30:24.123456+00:00")});
    }
    conn.execute("BEGIN");
    conn.executemany("INSERT INTO history (id, memory_id, old_memory, new_memory, event, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?)", rows);
    conn.execute("COMMIT");
  }
}

void BM_RetentionBacklog(benchmark::State& state) {
  const bool earlier_file = state.range(0) == 1;
  for (auto _ : state) {
    const bench::ScopedBenchDir scoped("vesk_backlog_bench");
    const std::filesystem::path& dir = scoped.path();
    const std::string path = (dir / "history.db").string();
    if (earlier_file) {
      auto earlier = sqlite::connect(path, std::chrono::seconds(5));
      earlier->execute("PRAGMA journal_mode=WAL");
      earlier->execute(
          "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
          "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
      earlier->close();
    }
    auto engine = std::make_shared<mem0::SQLiteManager>(path);
    auto lock = std::make_shared<SQLiteConnectionLock>(engine);
    std::uintmax_t wal_peak = 0;
    Mem0SQLiteHistoryRetentionStore store({.connection = engine->connection(),
                                           .lock = lock,
                                           .database_path = path,
                                           .pause = [&](std::chrono::nanoseconds) {
                                             wal_peak = std::max(wal_peak, backlog_size(path + "-wal"));
                                           }});
    store._ensure_lifecycle_support();
    {
      std::lock_guard guard(engine->_lock());
      backlog_rows(*engine->connection(), BACKLOG_ROWS);
      engine->connection()->execute(
          "UPDATE vesk_memory_history_lifecycle SET recorded_at = '2001-01-01T00:00:00.000000Z'");
      backlog_rows(*engine->connection(), BACKLOG_KEPT_ROWS);
      engine->connection()->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const std::uintmax_t file_before = backlog_size(path);
    const auto start = Clock::now();
    const auto result = store.run({.retention_days = 1});
    state.SetIterationTime(seconds(Clock::now() - start));
    wal_peak = std::max(wal_peak, backlog_size(path + "-wal"));
    if (result.deleted_history_rows != BACKLOG_ROWS) state.SkipWithError("the pass did not delete the backlog");
    const std::string copy = (dir / "kept.db").string();
    engine->connection()->execute("VACUUM INTO '" + copy + "'");
    state.counters["wal_peak_mb"] = static_cast<double>(wal_peak) / 1e6;
    state.counters["file_before_mb"] = static_cast<double>(file_before) / 1e6;
    state.counters["file_after_mb"] = static_cast<double>(backlog_size(path)) / 1e6;
    state.counters["kept_rows_mb"] = static_cast<double>(backlog_size(copy)) / 1e6;
    engine->close();
  }
}
BENCHMARK(BM_RetentionBacklog)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

// BM_AddsBesideEarlierFileMigration: an earlier history file (auto_vacuum off) of 1,000,000 kept
// engine rows, moved over by a pass's one VACUUM on a worker connection while the engine writes a
// history row at a time, as an add does, as fast as each is answered: the longest wait of one
// write during the pass ("longest_write_ms") and the 99th percentile ("p99_write_ms"), the writes
// made, the VACUUM's length ("migration_s"), the file before ("file_before_mb") and the most disk
// the files took at once ("room_peak_mb": the history, its log, the held file and the VACUUM's
// temporary copy, read every 20 ms). /1 also reads one memory's history every 5 ms beside the
// writes ("longest_read_ms"; each read walks the whole file, which has no index by memory).
// VESK_BENCH_MIGRATION_ROWS=<n> runs it on a smaller file. Its files are removed however it ends.
// Measured (release build, 8 shared cores at load 16-27), one run each:
//   /0: file_before_mb 553, migration_s 51, room_peak_mb 1,621, writes_during_pass 423,000,
//       p99_write_ms 0.93, longest_write_ms 336
//   /1: migration_s 56, writes_during_pass 420,000, p99_write_ms 1.2, longest_write_ms 282,
//       reads_during_pass 97, longest_read_ms 1,066
// Before the rows a writer faster than the move left were moved by the writes that follow, the
// last write waited for all of them: longest_write_ms 296,967 (a pass of 383 s); in a debug build
// before the rows were moved a batch at a time, 52,980.
namespace {

constexpr int MIGRATION_ROWS = 1'000'000;

// VESK_BENCH_MIGRATION_ROWS, for a quick run at a smaller size; else MIGRATION_ROWS.
int migration_rows() {
  const char* rows = std::getenv("VESK_BENCH_MIGRATION_ROWS");
  return rows != nullptr && std::atoi(rows) > 0 ? std::atoi(rows) : MIGRATION_ROWS;
}

// Bytes of `path` on disk, or of the files SQLite opened and unlinked (its temporary copies).
std::uintmax_t migration_room(const std::string& path) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal", "-held", "-held-journal"}) total += backlog_size(path + suffix);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
    if (link_error || target.find(" (deleted)") == std::string::npos || target.find("etilqs") == std::string::npos)
      continue;
    total += backlog_size(entry.path().string());
  }
  return total;
}

void BM_AddsBesideEarlierFileMigration(benchmark::State& state) {
  const bool with_reader = state.range(0) == 1;
  for (auto _ : state) {
    const bench::ScopedBenchDir scoped("vesk_migration_bench");
    const std::string path = (scoped.path() / "history.db").string();
    {
      auto earlier = sqlite::connect(path, std::chrono::seconds(5));
      earlier->execute("PRAGMA journal_mode=WAL");
      earlier->execute(
          "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
          "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
      backlog_rows(*earlier, migration_rows());
      for (const char* id : {"r1", "r2", "r3"})
        earlier->execute("INSERT INTO history (id, memory_id, new_memory, event) VALUES (?, 'm-read', 'a fact', 'ADD')",
                         {std::string(id)});
      earlier->execute("PRAGMA wal_checkpoint(TRUNCATE)");
      earlier->close();
    }
    auto engine = std::make_shared<mem0::SQLiteManager>(path);
    auto lock = std::make_shared<SQLiteConnectionLock>(engine);
    Mem0SQLiteHistoryRetentionStore installing(
        {.connection = engine->connection(), .lock = lock, .database_path = path});
    installing._ensure_lifecycle_support();
    // The lifecycle rows first (every row kept), so the pass measured is the migration alone.
    const host::UtcTime now = host::system_clock().now();
    while (installing._backfill_one_batch(now) > 0) {
    }
    engine->connection()->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    const std::uintmax_t file_before = backlog_size(path);

    std::atomic<bool> done{false};
    std::atomic<std::uintmax_t> room_peak{0};
    double pass_seconds = 0;
    std::thread pass([&] {
      auto connection = vesk_memory::memory_maintenance::_open_sqlite_maintenance_connection(path);
      Mem0SQLiteHistoryRetentionStore store({.connection = connection, .lock = lock, .database_path = path});
      const auto start = Clock::now();
      store.run({.retention_days = 1});
      pass_seconds = seconds(Clock::now() - start);
      connection->close();
      done = true;
    });
    std::thread sampler([&] {
      while (!done) {
        room_peak = std::max(room_peak.load(), migration_room(path));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    // A reader of one memory's history beside the writer, as history() reads it.
    Clock::duration longest_read{};
    int reads = 0;
    std::thread reader([&] {
      while (with_reader && !done) {
        const auto start = Clock::now();
        (void)engine->get_history("m-read");
        longest_read = std::max(longest_read, Clock::now() - start);
        ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<Clock::duration> waits;
    waits.reserve(400'000);
    Clock::duration longest{};
    Clock::duration longest_at{};
    const auto pass_start = Clock::now();
    while (!done) {
      const auto start = Clock::now();
      engine->add_history("m-live", std::nullopt, std::string("a fact the engine records now"), "ADD", {});
      waits.push_back(Clock::now() - start);
      if (waits.back() > longest) {
        longest = waits.back();
        longest_at = start - pass_start;
      }
    }
    pass.join();
    sampler.join();
    reader.join();
    const int writes = static_cast<int>(waits.size());
    std::sort(waits.begin(), waits.end());
    const Clock::duration p99 = waits.empty() ? Clock::duration{} : waits[waits.size() * 99 / 100];
    state.SetIterationTime(pass_seconds);
    state.counters["longest_write_ms"] = seconds(longest) * 1000;
    state.counters["p99_write_ms"] = seconds(p99) * 1000;
    state.counters["longest_write_at_s"] = seconds(longest_at);
    state.counters["writes_during_pass"] = writes;
    state.counters["longest_read_ms"] = seconds(longest_read) * 1000;
    state.counters["reads_during_pass"] = reads;
    state.counters["migration_s"] = pass_seconds;
    state.counters["file_before_mb"] = static_cast<double>(file_before) / 1e6;
    state.counters["room_peak_mb"] = static_cast<double>(room_peak.load()) / 1e6;
    if (sqlite::as_int(engine->connection()->execute("PRAGMA auto_vacuum").fetchone().value().at(0)) != 2)
      state.SkipWithError("the pass did not migrate the file (its VACUUM was deferred)");
    if (engine->get_history("m-live").size() != static_cast<std::size_t>(writes))
      state.SkipWithError("a write made during the pass is missing from the history");
    engine->close();
  }
}
BENCHMARK(BM_AddsBesideEarlierFileMigration)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
