// One owner's calls on the "memory" store kept in a file, in a store of 1,000 owners and in one
// of 1,000,000, each owner holding one memory (128 dimensions, payloads shaped like the engine's
// rows): what an owner's get, list, search, update and delete cost as the file grows.
//
// BM_OwnerCall/<call>/<owners>: one call for an owner picked at random per iteration, timed alone
// (a deleted row is put back after its clock stops). Counters "p50_us" and "p99_us" over the
// iterations; the iteration time is their mean. List and search ask for 100 rows, as the
// engine's reads do, with the owner's filter {"user_id": ...}.
// BM_OpenMillionOwners: the open of the million-owner file in a fresh child process ("open_ms",
// "open_rss_mb": the rise of resident memory across it) and, on a connection of its own, SQLite's
// "PRAGMA integrity_check" that the open ran until it counted its rows against the key index
// instead ("integrity_check_ms") and "PRAGMA quick_check" that it runs now ("quick_check_ms"),
// each the median of the iterations.
//
// The files are written through SQL in the store's own format (store_file_fill.hpp). The first
// get checks the store reads back what was written.
//
// Measured (release build, 128 dimensions, load 6-13 on 8 cores shared with other builds), one
// run of 2,000 calls each, p50 (p99) in microseconds, 1,000 owners -> 1,000,000 owners, ratio
// of the p50s:
//   get      0.08 (0.50)  ->    1.38 (85)    17x   a hash lookup and a payload handed out; at a
//                                                  million rows every one is a miss of the
//                                                  processor's caches (the row's id, its slot)
//   list     1.09 (3.4)   ->    3.25 (15)    3.0x  the owner's index entry, then its one row
//   search   1.49 (3.3)   ->    4.05 (31)    2.7x  likewise, and the one row scored
//   update  18.5 (83)     ->  99.6 (4,844)   5.4x  SQLite's upsert of the row: at a million rows
//                                                  the table's pages are not in SQLite's cache
//                                                  (sized for the key index), read from the
//                                                  system's; p99 a checkpoint of the log
//   delete  48.2 (351)    ->   75.7 (1,403)  1.6x
// Before owner-scoped search (the same calls, the scan of every row and the kind survey of a short
// answer over every row): list and search at a million owners cost milliseconds (the issue's
// engine-level figures: list p50 1.7-2.5 ms, search 3.3-4.0 ms, against 0.15-0.26 ms at 1,000).
// Now every call is microseconds at both sizes; what still grows with the file is the
// processor's and SQLite's caches missing more often, not rows read: the ratios of get and
// update above are those misses on calls of 1 and 100 us, not work per row, and an engine call
// (about 150 us of its own) hides them.
// Get again after the open's check changed (release, load 19-25): p50 0.29 us (p99 0.86) at 1,000
// owners, 1.34 us (105) at 1,000,000: 4.6 times, over the 2 times asked of it. Nothing in a get
// grows with the rows (one probe of the key table, the id compared, the payload's shared pointer
// copied); at a thousand rows all of it sits in the processor's caches, at a million each of
// those reads is a miss of the caches and of the address translation's, in arrays of 16-32 MB and
// strings and payloads spread over the heap: about five dependent misses of some 250 ns each in
// this virtual machine. An engine's get (150 us and more of its own) does not show them.
// BM_OpenMillionOwners: open 16.2 s (in a child; 1,000,000 payloads parsed), resident memory
// +2.0 GB, file 916 MB; the open's "PRAGMA integrity_check" 2.19 s of it (quick_check 0.78 s).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "resident_memory.hpp"
#include "seeded_vectors.hpp"
#include "store_file_fill.hpp"
#include "host/hash.hpp"
#include "host/json.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "sqlite/connection.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using host::Json;

constexpr std::size_t OWNERS_DIMS = 128;
constexpr const char* OWNERS_COLLECTION = "mem0";
constexpr std::int64_t OWNERS_READ_COUNT = 100;

double owners_seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<float> owners_unit_vector(std::uint64_t seed) { return vesk_bench::seeded_unit_vector(seed, OWNERS_DIMS); }

std::string owner_of(std::size_t i) { return "user-" + std::to_string(i); }
std::string owners_id_of(std::size_t i) { return "7f3c2a10-0000-4000-8000-" + std::to_string(100'000'000'000 + i); }

// A row as the engine stores one: owner, role, text, hash and times.
Json owners_payload_of(std::size_t i) {
  const std::string text = "Prefers green tea at " + std::to_string(i % 24) + ":00 (note " + std::to_string(i) + ")";
  return Json{{"user_id", owner_of(i)},
              {"role", "user"},
              {"actor_id", owner_of(i)},
              {"data", text},
              {"hash", host::md5_hex(text)},
              {"created_at", "2026-12-14T00:30:24.123456+00:00"},
              {"updated_at", "2026-12-14T00:30:24.123456+00:00"}};
}

mem0::MemoryVectorStore::Options owners_options(const std::string& path) {
  return {.collection_name = OWNERS_COLLECTION, .embedding_model_dims = static_cast<std::int64_t>(OWNERS_DIMS), .path = path};
}

// A file of `owners` rows, one per owner, written once per run.
const std::string& owners_file(std::size_t owners) {
  static test_support::TempDir dir;
  static std::map<std::size_t, std::string> files;
  if (const auto found = files.find(owners); found != files.end()) return found->second;
  const std::string path = (dir.path() / ("owners-" + std::to_string(owners) + ".db")).string();
  vesk_bench::fill_store_file(owners_options(path), owners, [](std::size_t i) {
    return vesk_bench::FilledRow{.id = owners_id_of(i), .vector = owners_unit_vector(i), .payload = owners_payload_of(i)};
  });
  return files.emplace(owners, path).first->second;
}

// The open store of `owners` owners, kept for the run (the million-owner one takes seconds).
mem0::MemoryVectorStore& owners_store(std::size_t owners) {
  static std::map<std::size_t, std::unique_ptr<mem0::MemoryVectorStore>> stores;
  std::unique_ptr<mem0::MemoryVectorStore>& store = stores[owners];
  if (!store) store = std::make_unique<mem0::MemoryVectorStore>(owners_options(owners_file(owners)));
  return *store;
}

enum class OwnerCall { get, list, search, update, delete_ };

double owners_percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

void BM_OwnerCall(benchmark::State& state) {
  const auto call = static_cast<OwnerCall>(state.range(0));
  const auto owners = static_cast<std::size_t>(state.range(1));
  mem0::MemoryVectorStore& store = owners_store(owners);
  const std::optional<mem0::OutputData> first = store.get(owners_id_of(0));
  if (!first || *first->payload != owners_payload_of(0)) {
    state.SkipWithError("the store does not read back the rows written");
    return;
  }
  std::mt19937_64 random(owners);
  std::vector<double> micros;
  for (auto _ : state) {
    const std::size_t i = random() % owners;
    const std::string id = owners_id_of(i);
    const Json filter = {{"user_id", owner_of(i)}};
    std::size_t answered = 1;
    const auto start = Clock::now();
    switch (call) {
      case OwnerCall::get: answered = store.get(id) ? 1 : 0; break;
      case OwnerCall::list: answered = store.list({.filters = filter, .limit = OWNERS_READ_COUNT}).size(); break;
      case OwnerCall::search:
        answered = store.search({.vectors = owners_unit_vector(i + 7), .filters = filter, .top_k = OWNERS_READ_COUNT}).size();
        break;
      case OwnerCall::update: store.update(id, std::nullopt, owners_payload_of(i)); break;
      case OwnerCall::delete_: store.delete_(id); break;
    }
    const double seconds = owners_seconds_since(start);
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
    if (call == OwnerCall::delete_) store.insert({owners_unit_vector(i)}, {owners_payload_of(i)}, {id});
    if (answered != 1) {
      state.SkipWithError("an owner's call did not answer its one memory");
      return;
    }
  }
  state.counters["p50_us"] = owners_percentile(micros, 0.5);
  state.counters["p99_us"] = owners_percentile(micros, 0.99);
}

void owner_call_args(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"call", "owners"});
  for (const OwnerCall call : {OwnerCall::get, OwnerCall::list, OwnerCall::search, OwnerCall::update, OwnerCall::delete_}) {
    for (const std::int64_t owners : {1'000, 1'000'000}) bench->Args({static_cast<std::int64_t>(call), owners});
  }
}

// The open of `path` in a child process: {seconds, resident bytes gained}, zeros on failure.
std::pair<double, double> owners_open_in_child(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::uint64_t before = vesk_bench::resident_bytes();
    const auto start = Clock::now();
    auto store = std::make_unique<mem0::MemoryVectorStore>(owners_options(path));
    std::pair<double, double> measured{owners_seconds_since(start),
                                       static_cast<double>(vesk_bench::resident_bytes()) - static_cast<double>(before)};
    const bool written = write(fds[1], &measured, sizeof measured) == static_cast<ssize_t>(sizeof measured);
    _exit(written && store->size() > 0 ? 0 : 1);
  }
  close(fds[1]);
  std::pair<double, double> measured{};
  const bool read_all = read(fds[0], &measured, sizeof measured) == static_cast<ssize_t>(sizeof measured);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return measured;
}

double owners_pragma_seconds(const std::string& path, const std::string& pragma) {
  auto db = sqlite::connect(path, std::chrono::seconds(10));
  const auto start = Clock::now();
  for (const sqlite::Row& row : db->execute(pragma)) benchmark::DoNotOptimize(row);
  const double seconds = owners_seconds_since(start);
  db->close();
  return seconds;
}

void BM_OpenMillionOwners(benchmark::State& state) {
  const std::string& path = owners_file(1'000'000);
  std::vector<double> open_ms, rss_mb, integrity_ms, quick_ms;
  for (auto _ : state) {
    const auto [seconds, rss] = owners_open_in_child(path);
    if (seconds == 0) {
      state.SkipWithError("the open failed");
      return;
    }
    state.SetIterationTime(seconds);
    open_ms.push_back(seconds * 1e3);
    rss_mb.push_back(rss / 1e6);
    integrity_ms.push_back(owners_pragma_seconds(path, "PRAGMA integrity_check") * 1e3);
    quick_ms.push_back(owners_pragma_seconds(path, "PRAGMA quick_check") * 1e3);
  }
  state.counters["open_ms"] = owners_percentile(open_ms, 0.5);
  state.counters["open_rss_mb"] = owners_percentile(rss_mb, 0.5);
  state.counters["integrity_check_ms"] = owners_percentile(integrity_ms, 0.5);
  state.counters["quick_check_ms"] = owners_percentile(quick_ms, 0.5);
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

}  // namespace

// First: its children fork from a process that holds no open store yet.
BENCHMARK(BM_OpenMillionOwners)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_OwnerCall)->Apply(owner_call_args)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2'000);
