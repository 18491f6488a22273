// One owner's calls on the "memory" store kept in a file, in a store of 1,000 owners and in one
// of 1,000,000, each owner holding one memory (128 dimensions, its text's vector by the local
// hashing embedder, payloads shaped like the engine's rows): what an owner's get, list, search,
// update and delete cost as the file grows, and a read by id as a manager's caller makes it.
//
// BM_OwnerCall/<call>/<owners>: one call for an owner picked at random per iteration, timed alone
// (a deleted row is put back after its clock stops). Counters "p50_us" and "p99_us" over the
// iterations; the iteration time is their mean. List and search ask for 100 rows, as the
// engine's reads do, with the owner's filter {"user_id": ...}.
// BM_ManagerGet/<owners>: one memory read by its id one level up, through a MemoryManager on the
// embedded default over the same file (the local hashing embedder, and a history file holding
// each memory's "ADD" change), for an owner picked at random per iteration. The manager has no
// call answering a memory by id alone; its two reads by id are timed, each alone, in turn:
//   history  manager.history({memory_id, user_id}): the memory looked up by id within its owner's
//            scopes, as update and delete look it up (the store's get of the id under the owner's
//            filter, on a worker thread, then the owner's check), then its changes read from the
//            history file;
//   read     the manager's memory client's read by id (ReadsMemoryById::read_memory, which a
//            write's "still as read" check uses): the engine's get (mem0::AsyncMemory::get), the
//            store's get on a worker thread; it takes no owner.
// Counters "history_p50_us", "history_p99_us", "read_p50_us", "read_p99_us" over the iterations.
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
// BM_ManagerGet (release, load 15-25), 2,000 calls each, p50 (p99) in microseconds, 1,000 owners
// -> 1,000,000 owners, ratio of the p50s. Before the history file had an index on memory_id:
//   history  180 (2,045)  -> 311,310 (974,122)  1,700x  each read of one memory's changes stepped
//                                                       through every memory's history rows (237
//                                                       MB at a million, read from the system's
//                                                       cache: perf showed SQLite stepping rows
//                                                       and its reads of pages, on the worker
//                                                       thread in SQLiteManager's read)
//   read      28 (69)     ->     252 (13,378)      9x  beside those scans, which filled the caches
// With the index (one B-tree probe per read; an earlier file gets it when next opened: 1.2 s
// for a million rows by SQLite alone on a file of this shape, the file 236 -> 282 MB), four runs:
//   history   70.5 (2,662) -> 99.0 (2,783) 1.4x;  92.5 (1,835) ->  98.2 (1,439) 1.06x;
//             73.3 (1,265) -> 110 (827)    1.5x;   162 (3,557) ->   244 (1,593) 1.5x
//   read      28.7 (78)    -> 30.5 (680)   1.06x;  28.7 (76)    ->  30.6 (566)   1.07x;
//             21.4 (63)    -> 29.5 (388)   1.38x;  23.6 (74)    ->  99.8 (275)   4.2x
// (the last pair at load 20-23, its history at 1,000 owners twice the other runs' too); a run
// of 100,000 calls each: history 74.4 (343) -> 87.6 (506) 1.18x, read 21.6 (71) -> 29.0 (219)
// 1.34x. A profile of those 100,000 calls at a million owners (perf, by function) shows no step
// that grows with the rows: the worker pool's hand-off and wait lead it, then allocation and
// JSON; the store's key lookup and the history's page reads are a few percent. What grows is the
// store's get's cache misses (about a microsecond, above) and the history's B-tree being a level
// deeper, its pages read from the system's cache. The p99s at a million owners were not traced.
// The manager's first call, untimed, opens both files: at a million owners under load 20 the
// store's open (some 11 s) and then some 20 s on a worker opening the history file, past the
// default operation limit (40 s) once under perf: the bench gives it 600 s.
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
#include "unused_language_model.hpp"
#include "host/event_loop.hpp"
#include "host/hash.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "sqlite/connection.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/memory_manager.hpp"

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

constexpr const char* OWNERS_WRITTEN_AT = "2026-12-14T00:30:24.123456+00:00";

std::string owners_text_of(std::size_t i) {
  return "Prefers green tea at " + std::to_string(i % 24) + ":00 (note " + std::to_string(i) + ")";
}

// A row's vector: its text's by the local hashing embedder, as the engine of a manager
// configured with it writes (and checks when it opens the file).
std::vector<float> owners_row_vector(std::size_t i) {
  const std::vector<double> v = vesk_inference::HashingEMInvoker::embed(owners_text_of(i), OWNERS_DIMS);
  return {v.begin(), v.end()};
}

// A row as the engine stores one: owner, role, text, hash and times.
Json owners_payload_of(std::size_t i) {
  const std::string text = owners_text_of(i);
  return Json{{"user_id", owner_of(i)},
              {"role", "user"},
              {"actor_id", owner_of(i)},
              {"data", text},
              {"hash", host::md5_hex(text)},
              {"created_at", OWNERS_WRITTEN_AT},
              {"updated_at", OWNERS_WRITTEN_AT}};
}

mem0::MemoryVectorStore::Options owners_options(const std::string& path) {
  return {.collection_name = OWNERS_COLLECTION, .embedding_model_dims = static_cast<std::int64_t>(OWNERS_DIMS), .path = path};
}

// Where the run's files go; removed when the run ends.
const std::filesystem::path& owners_dir() {
  static test_support::TempDir dir;
  return dir.path();
}

// A file of `owners` rows, one per owner, written once per run.
const std::string& owners_file(std::size_t owners) {
  static std::map<std::size_t, std::string> files;
  if (const auto found = files.find(owners); found != files.end()) return found->second;
  const std::string path = (owners_dir() / ("owners-" + std::to_string(owners) + ".db")).string();
  vesk_bench::fill_store_file(owners_options(path), owners, [](std::size_t i) {
    return vesk_bench::FilledRow{.id = owners_id_of(i), .vector = owners_row_vector(i), .payload = owners_payload_of(i)};
  });
  return files.emplace(owners, path).first->second;
}

// The open stores, by their count of owners.
std::map<std::size_t, std::unique_ptr<mem0::MemoryVectorStore>>& owners_store_slots() {
  static std::map<std::size_t, std::unique_ptr<mem0::MemoryVectorStore>> stores;
  return stores;
}

// The open store of `owners` owners, kept for the run (the million-owner one takes seconds).
mem0::MemoryVectorStore& owners_store(std::size_t owners) {
  std::unique_ptr<mem0::MemoryVectorStore>& store = owners_store_slots()[owners];
  if (!store) store = std::make_unique<mem0::MemoryVectorStore>(owners_options(owners_file(owners)));
  return *store;
}

// Closes the open store of `owners` owners, if any: the file admits one store at a time.
void owners_close_store(std::size_t owners) { owners_store_slots().erase(owners); }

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
    if (call == OwnerCall::delete_) store.insert({owners_row_vector(i)}, {owners_payload_of(i)}, {id});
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

// The history file beside the store file of `owners` owners: each memory's one change, its
// "ADD", written by the engine's history manager itself, once per run.
const std::string& owners_history_file(std::size_t owners) {
  static std::map<std::size_t, std::string> files;
  if (const auto found = files.find(owners); found != files.end()) return found->second;
  const std::string path = (owners_dir() / ("owners-" + std::to_string(owners) + "-history.db")).string();
  mem0::SQLiteManager history(path);
  for (std::size_t first = 0; first < owners; first += vesk_bench::STORE_FILL_SQL_BATCH) {
    std::vector<mem0::HistoryRecord> rows;
    for (std::size_t i = first; i < std::min(owners, first + vesk_bench::STORE_FILL_SQL_BATCH); ++i) {
      rows.push_back(mem0::SQLiteManager::history_row(
          owners_id_of(i), std::nullopt, owners_text_of(i), "ADD",
          {.created_at = OWNERS_WRITTEN_AT, .actor_id = owner_of(i), .role = "user"}));
    }
    history.add_history_rows(rows);
  }
  history.close();
  return files.emplace(owners, path).first->second;
}

// A manager on the embedded default over the store file of `owners` owners and its history,
// as a host configures one (the local hashing embedder at the file's width); closed on its own
// loop when it goes.
struct OwnersManager {
  explicit OwnersManager(std::size_t owners) {
    // The first operation opens the million-owner file (tens of seconds on a busy machine)
    // within its limit.
    env.set("OPERATION_TIMEOUT_SEC", "600");
    vesk_memory::builder::MemoryManagerConfigBuilder builder;
    builder.memory_store.register_("memory", host::Value::Map{{"collection_name", OWNERS_COLLECTION},
                                                              {"embedding_model_dims", static_cast<int>(OWNERS_DIMS)},
                                                              {"path", owners_file(owners)}});
    builder.embedding.register_(std::make_shared<vesk_inference::HashingEMInvoker>(
                                    vesk_inference::HashingEMInvoker::Options{.dimensions = OWNERS_DIMS}),
                                {.embedding_dims = static_cast<std::int64_t>(OWNERS_DIMS)});
    builder.llm.register_(std::make_shared<vesk_bench::UnusedLanguageModel>());
    builder.conversation_store_path(owners_history_file(owners));
    manager = std::make_unique<vesk_memory::MemoryManager>(vesk_memory::MemoryManager::Options{.config = builder.build()});
  }
  ~OwnersManager() {
    loop.run_until_complete(manager->aclose());
    manager.reset();
    loop.close();
  }
  OwnersManager(const OwnersManager&) = delete;
  OwnersManager& operator=(const OwnersManager&) = delete;

  test_support::LoopbackManagerEnv env;
  host::EventLoop loop;
  std::unique_ptr<vesk_memory::MemoryManager> manager;
};

// Memory i as the manager answers it for its owner: its one change, the "ADD" of its text.
bool owners_history_answers(const std::vector<vesk_memory::clients::MemoryChange>& changes, std::size_t i) {
  return changes.size() == 1 && changes[0].memory_id == owners_id_of(i) && changes[0].event == "ADD" &&
         changes[0].new_memory == owners_text_of(i);
}

// Memory i as the client's read by id answers it: its row, with its text.
bool owners_row_answers(const std::optional<Json>& row, std::size_t i) {
  if (!row || !row->is_object()) return false;
  const auto text = row->find("memory");
  return text != row->end() && *text == owners_text_of(i);
}

void BM_ManagerGet(benchmark::State& state) {
  const auto owners = static_cast<std::size_t>(state.range(0));
  owners_close_store(owners);
  OwnersManager road(owners);
  vesk_memory::MemoryManager& manager = *road.manager;
  auto* by_id = dynamic_cast<vesk_memory::clients::ReadsMemoryById*>(manager.memory_client().get());
  if (by_id == nullptr) {
    state.SkipWithError("the embedded default's client reads no memory by id");
    return;
  }
  const auto history_of = [&](std::size_t i) {
    return road.loop.run_until_complete(manager.history({.memory_id = owners_id_of(i), .user_id = owner_of(i)}));
  };
  const auto row_of = [&](std::size_t i) { return road.loop.run_until_complete(by_id->read_memory(owners_id_of(i))); };
  // The first call opens the engine on the file (seconds at a million owners), untimed.
  if (!owners_history_answers(history_of(0), 0) || !owners_row_answers(row_of(0), 0)) {
    state.SkipWithError("the manager does not read back the memories written");
    return;
  }
  std::mt19937_64 random(owners);
  std::vector<double> history_micros, read_micros;
  std::size_t round = 0;
  for (auto _ : state) {
    const std::size_t i = random() % owners;
    bool answered = true;
    double seconds = 0;
    // Alternated, so neither call always finds the row's pages warmed by the other.
    for (int step = 0; step < 2; ++step) {
      const auto start = Clock::now();
      if ((step + round) % 2 == 0) {
        answered = owners_history_answers(history_of(i), i) && answered;
        history_micros.push_back(owners_seconds_since(start) * 1e6);
        seconds += history_micros.back() / 1e6;
      } else {
        answered = owners_row_answers(row_of(i), i) && answered;
        read_micros.push_back(owners_seconds_since(start) * 1e6);
        seconds += read_micros.back() / 1e6;
      }
    }
    ++round;
    state.SetIterationTime(seconds);
    if (!answered) {
      state.SkipWithError("a get did not answer the owner's memory");
      return;
    }
  }
  state.counters["history_p50_us"] = owners_percentile(history_micros, 0.5);
  state.counters["history_p99_us"] = owners_percentile(history_micros, 0.99);
  state.counters["read_p50_us"] = owners_percentile(read_micros, 0.5);
  state.counters["read_p99_us"] = owners_percentile(read_micros, 0.99);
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
BENCHMARK(BM_ManagerGet)->ArgName("owners")->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2'000);
