// Scheduled maintenance on the embedded "memory" store kept in a file: one retention pass and one
// dedupe pass over a store of 100,000 and of 1,000,000 memories, with one owner's search served
// beside it.
//
// BM_MaintenancePass/<pass>/<memories>: pass 0 retention, 1 dedupe (no look-back, threshold 0.9).
// The store holds `memories` memories of 128 dimensions, 100 per owner, the owners' rows
// interleaved as they arrive; a tenth were written long ago and never retrieved (stale), another
// tenth written as long ago but retrieved since (kept); a tenth of each owner's rows are
// near-duplicates of the owner's row before them. The dedupe pass's candidate search is the
// store's own search by the anchor's stored vector, its merges the store's writes. Each
// iteration copies a file filled once, opens it, and runs the pass through the maintenance
// scanner as the scheduled run does. Beside it, a thread searches one owner's memories (top 100,
// filter {"user_id": ...}) in a loop, first without the pass, then while it runs. Counters:
//   "pass_s"               the pass's wall time (the iteration time);
//   "peak_rss_growth_mb"   how far the process's resident memory rose above what it held when
//                          the pass began (the open store and the searching thread included);
//   "store_rss_mb"         what the process held then: the open store, for scale;
//   "sqlite_peak_mb"       SQLite's own highest use of memory during the pass (its page cache of
//                          the store file, which the pass's deletes fill up to its size), part of
//                          the peak above;
//   "deleted"              memories the pass deleted (retention) or merged away (dedupe);
//   "search_p50_us", "search_p50_beside_us", "search_p50_ratio": the owner's search p50
//                          without the pass, beside it, and the second over the first;
//   "search_p99_beside_us" the p99 beside it (a search waits while a delete batch changes the
//                          rows in memory).
// The files live in one directory that a watching child process removes when this process ends,
// however it ends.
//
// Measured (release build, 8 cores shared with other builds at a load of 30, one run each):
//   100,000 memories    pass 1.7-4.5 s, peak +4-5 MB (SQLite 11 MB at most), 10,000 deleted
//   1,000,000 memories  pass 32-56 s, peak +107-123 MB (SQLite 87 MB: the store file's page
//                       cache filled by the deletes), 100,000 deleted; with nothing stale, 11 s
//                       and +10 MB: the scan alone
// The owner's search p50 was 9-19 us without the pass and 9-11 us beside it (p99 40-62 us).
// Since the scan walks owner by owner (load 17, one run each): retention 100,000 2.3 s, +4.5 MB;
// 1,000,000 30 s, +105 MB (SQLite 87 MB). Dedupe, no look-back: 100,000 memories 9.1-10.6 s,
// peak +7.6-8.6 MB (SQLite 9 MB), 10,000 merged away; 1,000,000 92 s, +68 MB (SQLite 62 MB: the
// merges' writes fill its page cache), 100,000 merged away. The owner's search p50 beside the
// dedupe pass 8.8-10.2 us against 12-18 us without (p99 77-86 us).
// Before the store kept a list of every row by age, each page of the scan gathered and sorted
// every row older than the last one read: at 1,000,000 memories the pass took 132 s, 35 times
// its time at 100,000 (3.8 s).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/event_loop.hpp"
#include "host/hash.hpp"
#include "host/json.hpp"
#include "host/time.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "resident_memory.hpp"
#include "seeded_vectors.hpp"
#include "store_file_fill.hpp"
#include "support/engine_config.hpp"
#include "support/openai_server.hpp"
#include "support/peak_memory.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"
#include "vesk_memory/memory_maintenance/retention.hpp"
#include "vesk_memory/memory_maintenance/store/embedded.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using host::Json;
namespace mm = vesk_memory::memory_maintenance;
namespace vc = vesk_memory::clients;
namespace vd = vesk_memory::dedupe;

constexpr std::size_t PASS_DIMS = 128;
constexpr std::size_t PASS_MEMORIES_PER_OWNER = 100;
constexpr const char* PASS_COLLECTION = "mem0";
constexpr int PASS_RETENTION_DAYS = 90;
// Searches of the owner before the pass starts: the p50 without it.
constexpr std::size_t PASS_SEARCHES_WITHOUT = 20'000;
// Searches not counted, before those: the first ones bring the owner's rows into the caches.
constexpr std::size_t PASS_SEARCHES_WARM_UP = 5'000;
constexpr std::int64_t PASS_SEARCH_TOP_K = 100;
constexpr const char* PASS_FRESH_TIME = "2026-12-14T00:30:24.123456+00:00";
constexpr const char* PASS_OLD_TIME = "2026-03-02T08:15:00.000000+00:00";
const host::UtcTime PASS_RUN_STARTED_AT{std::chrono::sys_days{std::chrono::year{2026} / 12 / 17}};

enum class MaintenancePass { retention, dedupe };
constexpr double PASS_DEDUPE_THRESHOLD = 0.9;

double pass_seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A directory for the benchmark's files, removed when this process ends by any road: a child
// forked while the process has one thread waits for the end of a pipe only this process holds,
// which the system closes at its exit, a kill included.
class PassFilesDirectory {
 public:
  PassFilesDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                           "vesk-maintenance-bench-XXXXXX")
                              .string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
    _path = pattern;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the watcher's pipe");
    const pid_t watcher = ::fork();
    if (watcher == 0) {
      ::close(ends[1]);
      ::prctl(PR_SET_NAME, "bench-files-rm");
      char byte;
      while (true) {
        const ssize_t got = ::read(ends[0], &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
      }
      std::error_code ignored;
      std::filesystem::remove_all(_path, ignored);
      ::_exit(0);
    }
    ::close(ends[0]);
    _watcher_end = ends[1];
  }
  ~PassFilesDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
    ::close(_watcher_end);
  }
  PassFilesDirectory(const PassFilesDirectory&) = delete;
  PassFilesDirectory& operator=(const PassFilesDirectory&) = delete;

  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
  int _watcher_end = -1;
};

PassFilesDirectory& pass_files() {
  static PassFilesDirectory directory;
  return directory;
}

std::size_t owners_of(std::size_t memories) { return memories / PASS_MEMORIES_PER_OWNER; }
std::string pass_owner(std::size_t owner) { return "user-" + std::to_string(owner); }
std::string pass_id_of(std::size_t i) { return "5d2e9b40-0000-4000-8000-" + std::to_string(100'000'000'000 + i); }

// Row i belongs to owner i % owners. One row in ten is stale, one in ten as old but retrieved.
bool pass_row_stale(std::size_t i) { return i % 10 == 3; }
bool pass_row_retrieved(std::size_t i) { return i % 10 == 4; }
// One row in ten of each owner (its 6th, 16th, ...) repeats, in other words, the owner's row
// written just before it (i - owners): its vector lies within a small angle of that row's, far
// above the dedupe threshold, while two unrelated rows' seeded vectors are nearly orthogonal.
bool pass_row_near_duplicate(std::size_t i, std::size_t owners) { return (i / owners) % 10 == 5; }

std::vector<float> pass_vector_of(std::size_t i, std::size_t owners) {
  if (!pass_row_near_duplicate(i, owners)) return vesk_bench::seeded_unit_vector(i, PASS_DIMS);
  std::vector<float> twin = vesk_bench::seeded_unit_vector(i - owners, PASS_DIMS);
  const std::vector<float> drift = vesk_bench::seeded_unit_vector(i, PASS_DIMS);
  double norm = 0;
  for (std::size_t d = 0; d < twin.size(); ++d) {
    twin[d] += 0.1F * drift[d];
    norm += static_cast<double>(twin[d]) * twin[d];
  }
  // The file keeps vectors of length 1, as the store writes them.
  for (float& value : twin) value = static_cast<float>(value / std::sqrt(norm));
  return twin;
}

Json pass_payload_of(std::size_t i, std::size_t owners) {
  const std::string owner = pass_owner(i % owners);
  const std::string text = "Books the window table on " + std::to_string(i % 28 + 1) + " March (note " +
                           std::to_string(i) + ")";
  const bool old = pass_row_stale(i) || pass_row_retrieved(i);
  Json payload{{"user_id", owner},
               {"agent_id", "concierge"},
               {"role", "user"},
               {"source", owner},
               {"target", "concierge"},
               {"actor_id", owner},
               {"data", text},
               {"hash", host::md5_hex(text)},
               {"created_at", old ? PASS_OLD_TIME : PASS_FRESH_TIME},
               {"updated_at", old ? PASS_OLD_TIME : PASS_FRESH_TIME}};
  if (pass_row_retrieved(i)) payload["retrieved_at"] = PASS_FRESH_TIME;
  return payload;
}

mem0::MemoryVectorStore::Options pass_options(const std::string& path) {
  return {.collection_name = PASS_COLLECTION, .embedding_model_dims = static_cast<std::int64_t>(PASS_DIMS), .path = path};
}

// The filled file of `memories` memories, made once per run; each iteration works on a copy.
const std::filesystem::path& pristine_file(std::size_t memories) {
  static std::map<std::size_t, std::filesystem::path> files;
  if (const auto found = files.find(memories); found != files.end()) return found->second;
  const std::filesystem::path path = pass_files().path() / ("pristine-" + std::to_string(memories) + ".db");
  const std::size_t owners = owners_of(memories);
  vesk_bench::fill_store_file(pass_options(path.string()), memories, [owners](std::size_t i) {
    return vesk_bench::FilledRow{.id = pass_id_of(i),
                                 .vector = pass_vector_of(i, owners),
                                 .payload = pass_payload_of(i, owners)};
  });
  return files.emplace(memories, path).first->second;
}

// Times counted in steps of a tenth of a microsecond up to 100 ms (longer ones in the last
// step), in room taken at construction: counting allocates nothing while the pass's memory is
// measured.
class SearchTimes {
 public:
  SearchTimes() : _counts(1'000'001, 0) {}

  void add(double micros) {
    const auto step = static_cast<std::size_t>(std::max(micros, 0.0) * 10);
    ++_counts[std::min(step, _counts.size() - 1)];
    ++_total;
  }
  std::size_t total() const { return _total; }
  // The time below which `share` of the searches took.
  double percentile_us(double share) const {
    std::size_t seen = 0;
    for (std::size_t step = 0; step < _counts.size(); ++step) {
      seen += _counts[step];
      if (static_cast<double>(seen) > share * static_cast<double>(_total)) return static_cast<double>(step) / 10;
    }
    return 0;
  }

 private:
  std::vector<std::uint32_t> _counts;
  std::size_t _total = 0;
};

// One owner's searches in a loop on a thread of its own, timed one by one: after a warm-up,
// those before start_pass() count as without the pass, those after as beside it.
class OwnerSearches {
 public:
  OwnerSearches(mem0::MemoryVectorStore& store, std::string owner)
      : _store(store), _filter{{"user_id", std::move(owner)}}, _thread([this] { _run(); }) {}
  ~OwnerSearches() { stop(); }

  // Waits until `count` searches were made without the pass, then marks the pass begun.
  void start_pass(std::size_t count) {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _without.total() >= count || _failed; });
    _beside_pass = true;
  }
  void stop() {
    _stopping = true;
    if (_thread.joinable()) _thread.join();
  }
  bool failed() const { return _failed; }
  const SearchTimes& without() const { return _without; }
  const SearchTimes& beside() const { return _beside; }
  std::size_t beside_count() const { return _beside.total(); }

 private:
  void _run() {
    const std::vector<float> query = vesk_bench::seeded_unit_vector(7'777'777, PASS_DIMS);
    for (std::size_t warm_up = 0; warm_up < PASS_SEARCHES_WARM_UP; ++warm_up) {
      _store.search({.vectors = query, .filters = _filter, .top_k = PASS_SEARCH_TOP_K});
    }
    while (!_stopping) {
      const auto start = Clock::now();
      const std::size_t answered = _store.search({.vectors = query, .filters = _filter, .top_k = PASS_SEARCH_TOP_K}).size();
      const double micros = pass_seconds_since(start) * 1e6;
      std::lock_guard lock(_mutex);
      if (answered == 0) _failed = true;
      (_beside_pass ? _beside : _without).add(micros);
      _changed.notify_all();
    }
  }

  mem0::MemoryVectorStore& _store;
  const Json _filter;
  std::mutex _mutex;
  std::condition_variable _changed;
  SearchTimes _without;
  SearchTimes _beside;
  bool _beside_pass = false;
  bool _failed = false;
  std::atomic<bool> _stopping{false};
  std::thread _thread;  // last: it starts once the rest is made
};

struct PassOutcome {
  std::int64_t deleted = 0;
  std::int64_t scanned = 0;
};

PassOutcome run_retention(const std::shared_ptr<mem0::MemoryVectorStore>& store) {
  auto scanner = std::make_shared<mm::EmbeddedMemoryMaintenanceScanner>(mm::EmbeddedMemoryMaintenanceScanner::Options{.store = store});
  mm::MemoryRetentionJob job({.scanner = scanner});
  host::EventLoop loop;
  const mm::MemoryRetentionRunResult result =
      loop.run_until_complete(job.run({.retention_days = PASS_RETENTION_DAYS, .run_started_at = PASS_RUN_STARTED_AT}));
  loop.close();
  return {.deleted = result.deleted_memories, .scanned = result.scanned_memories};
}

// The engine's side of a dedupe run, straight on the store: the run's candidate search is the
// store's own search by the anchor's stored vector among the owner's rows (the engine would embed
// the anchor's words; the embedder is not what is measured), its updates and deletes the store's.
class PassStoreClient final : public vc::BaseMemoryClient {
 public:
  explicit PassStoreClient(std::shared_ptr<mem0::MemoryVectorStore> store) : _store(std::move(store)) {}

  host::Task<std::vector<vesk_core::Chunk>> search(vc::SearchArgs) override { co_return std::vector<vesk_core::Chunk>{}; }
  host::Task<std::optional<vesk_core::Chunk>> update(vc::UpdateArgs args) override {
    const std::optional<mem0::OutputData> row = _store->get(args.memory_id);
    if (!row) co_return std::nullopt;
    Json payload = *row->payload;
    if (args.new_content) payload["data"] = *args.new_content;
    if (args.metadata && args.metadata->is_object()) payload.update(*args.metadata);
    _store->update(args.memory_id, std::nullopt, payload);
    co_return mm::chunk_from_embedded_row(*_store->get(args.memory_id));
  }
  host::Task<std::vector<vesk_core::Chunk>> delete_(vc::DeleteArgs args) override {
    std::vector<vesk_core::Chunk> deleted;
    if (!args.memory_ids) co_return deleted;
    for (const std::string& id : _store->delete_many(*args.memory_ids)) deleted.push_back(vesk_core::Chunk{.id = id});
    co_return deleted;
  }
  host::Task<std::vector<vesk_core::Chunk>> add(vc::AddArgs) override { co_return std::vector<vesk_core::Chunk>{}; }
  host::Task<std::vector<vesk_core::Chunk>> list_memories(vc::ListMemoriesArgs) override {
    co_return std::vector<vesk_core::Chunk>{};
  }
  host::Task<std::vector<vesk_core::Chunk>> delete_by_user_query(vc::DeleteByUserQueryArgs) override {
    co_return std::vector<vesk_core::Chunk>{};
  }

  mem0::MemoryVectorStore& store() { return *_store; }

 private:
  std::shared_ptr<mem0::MemoryVectorStore> _store;
};

class PassStoreVectorSearch final : public vd::BaseSemanticMemoryDedupeStrategy {
 public:
  explicit PassStoreVectorSearch(std::shared_ptr<mem0::MemoryVectorStore> store) : _store(std::move(store)) {}

  host::Task<std::vector<vesk_core::Chunk>> find_duplicate_candidates(vd::FindDuplicateCandidatesArgs args) override {
    std::vector<vesk_core::Chunk> found;
    const std::optional<mem0::VersionedWholeRow> anchor = _store->get_whole(args.anchor.id);
    if (!anchor) co_return found;
    const Json filter{{"user_id", args.target.user_id()}};
    for (const mem0::OutputData& row :
         _store->search({.vectors = anchor->row.vector, .filters = filter, .top_k = args.top_k})) {
      if (row.score && *row.score >= args.threshold) found.push_back(mm::chunk_from_embedded_row(row));
    }
    co_return found;
  }

 private:
  std::shared_ptr<mem0::MemoryVectorStore> _store;
};

PassOutcome run_dedupe(const std::shared_ptr<mem0::MemoryVectorStore>& store) {
  auto scanner = std::make_shared<mm::EmbeddedMemoryMaintenanceScanner>(mm::EmbeddedMemoryMaintenanceScanner::Options{.store = store});
  vd::SemanticMemoryDedupeJob job({.memory_client = std::make_shared<PassStoreClient>(store),
                                   .scanner = scanner,
                                   .strategy = std::make_shared<PassStoreVectorSearch>(store)});
  host::EventLoop loop;
  const vd::SemanticMemoryDedupeRunResult result =
      loop.run_until_complete(job.run({.similarity_threshold = PASS_DEDUPE_THRESHOLD, .lookback_days = 0}));
  loop.close();
  return {.deleted = result.deleted_memories, .scanned = -1};
}

void BM_MaintenancePass(benchmark::State& state) {
  const auto pass = static_cast<MaintenancePass>(state.range(0));
  const auto memories = static_cast<std::size_t>(state.range(1));
  const std::filesystem::path& pristine = pristine_file(memories);
  const std::filesystem::path working = pass_files().path() / "working.db";
  double pass_s = 0, peak_mb = 0, store_mb = 0, without_us = 0, beside_us = 0, beside_p99_us = 0, deleted = 0, sqlite_mb = 0;
  for (auto _ : state) {
    std::filesystem::copy_file(pristine, working, std::filesystem::copy_options::overwrite_existing);
    auto store = std::make_shared<mem0::MemoryVectorStore>(pass_options(working.string()));
    if (store->size() != memories) {
      state.SkipWithError("the store does not hold the rows written");
      return;
    }
    PassOutcome outcome;
    {
      OwnerSearches searches(*store, pass_owner(owners_of(memories) / 2));
      searches.start_pass(PASS_SEARCHES_WITHOUT);
      store_mb = static_cast<double>(vesk_bench::resident_bytes()) / 1e6;
      const test_support::PeakMemory peak;
      sqlite3_memory_highwater(1);
      const auto start = Clock::now();
      switch (pass) {
        case MaintenancePass::retention: outcome = run_retention(store); break;
        case MaintenancePass::dedupe: outcome = run_dedupe(store); break;
      }
      pass_s = pass_seconds_since(start);
      peak_mb = static_cast<double>(peak.growth_bytes()) / 1e6;
      sqlite_mb = static_cast<double>(sqlite3_memory_highwater(0)) / 1e6;
      searches.stop();
      if (searches.failed() || searches.beside_count() == 0) {
        state.SkipWithError("the owner's search found nothing, or ran no search beside the pass");
        return;
      }
      without_us = searches.without().percentile_us(0.5);
      beside_us = searches.beside().percentile_us(0.5);
      beside_p99_us = searches.beside().percentile_us(0.99);
    }
    state.SetIterationTime(pass_s);
    deleted = static_cast<double>(outcome.deleted);
    if (outcome.scanned >= 0 && outcome.scanned != static_cast<std::int64_t>(memories)) {
      state.SkipWithError("the pass did not read every memory");
      return;
    }
    store.reset();
    std::filesystem::remove(working);
  }
  state.counters["pass_s"] = pass_s;
  state.counters["peak_rss_growth_mb"] = peak_mb;
  state.counters["store_rss_mb"] = store_mb;
  state.counters["sqlite_peak_mb"] = sqlite_mb;
  state.counters["deleted"] = deleted;
  state.counters["search_p50_us"] = without_us;
  state.counters["search_p50_beside_us"] = beside_us;
  state.counters["search_p50_ratio"] = without_us > 0 ? beside_us / without_us : 0;
  state.counters["search_p99_beside_us"] = beside_p99_us;
}

void maintenance_pass_args(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"pass", "memories"});
  for (const MaintenancePass pass : {MaintenancePass::retention, MaintenancePass::dedupe}) {
    for (const std::int64_t memories : {100'000, 1'000'000}) bench->Args({static_cast<std::int64_t>(pass), memories});
  }
}

}  // namespace

BENCHMARK(BM_MaintenancePass)->Apply(maintenance_pass_args)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

namespace {

// Row i's words for the engine's file: eight words of a large vocabulary, drawn from i; a
// near-duplicate (as pass_row_near_duplicate says) repeats the words of the owner's row before it
// and adds one, so the stand-in embedder's bag-of-words vectors lie at a cosine of about 0.94,
// while two other rows share hardly a word.
std::string engine_text_of(std::size_t i, std::size_t owners) {
  const std::size_t source = pass_row_near_duplicate(i, owners) ? i - owners : i;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL * (source + 1);
  std::string text = "Notes";
  for (int word = 0; word < 8; ++word) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    text += " w" + std::to_string(state % 50'000);
  }
  if (source != i) text += " again";
  return text;
}

// The filled file for the engine: the rows of pristine_file(), each row's vector the stand-in
// embedder's vector of its text, as the engine would have stored it.
const std::filesystem::path& engine_pristine_file(std::size_t memories) {
  static std::map<std::size_t, std::filesystem::path> files;
  if (const auto found = files.find(memories); found != files.end()) return found->second;
  const std::filesystem::path path = pass_files().path() / ("engine-pristine-" + std::to_string(memories) + ".db");
  const std::size_t owners = owners_of(memories);
  vesk_bench::fill_store_file(pass_options(path.string()), memories, [owners](std::size_t i) {
    const std::string text = engine_text_of(i, owners);
    Json payload = pass_payload_of(i, owners);
    payload["data"] = text;
    payload["hash"] = host::md5_hex(text);
    std::vector<float> vector;
    for (const double value : test_support::OpenAIServer::embedding_for(text, PASS_DIMS))
      vector.push_back(static_cast<float>(value));
    return vesk_bench::FilledRow{.id = pass_id_of(i), .vector = std::move(vector), .payload = std::move(payload)};
  });
  return files.emplace(memories, path).first->second;
}

// BM_DedupeThroughTheEngine/owner:<0|1>/memories:<n>/search:<0|1>: the dedupe pass as the scheduled run makes
// it: its client the in-process engine over the store file (the owner's own client), so every
// merge goes through the engine's update and conditional deletes, writes the history file, and
// records each duplicate's put-back in the side file before its delete. search:0 finds the
// candidates by the store's own search by the anchor's stored vector, as above; search:1 as the
// scheduled run does, by the engine's search of the anchor's text, which the loopback stand-in
// embeds (one request an anchor). The engine's update embeds the merged text on the stand-in. owner:1 runs
// the owner's search loop beside it, owner:0 leaves the owner idle. Counters: "pass_s",
// "merged" (memories merged away), "merges_per_s", and with the owner searching, the search's
// p50 and p99 beside the pass.
// Measured (release build, the files on the machine's disk, 8 shared cores at a load of 8-17, one
// run each), 100,000 memories, 7,999 merged away each time:
//   search:1 (as the scheduled run)  owner:0 304 s (26 merges a second), owner:1 347 s (the
//                                    owner's search p50 11 us, p99 64 us beside it)
//   search:0 (stored vectors)        owner:0 72 s (111 merges a second), owner:1 90 s (p50 9.5 us,
//                                    p99 47 us); with the disk's flushes made no-ops (a preloaded
//                                    fsync and fdatasync that return at once) owner:0 took 28.5 s
// The anchors' searches, one embedding request each, are most of the scheduled pass; of the rest,
// the flush of each merge's put-back record.
void BM_DedupeThroughTheEngine(benchmark::State& state) {
  const bool owner_searching = state.range(0) != 0;
  const auto memories = static_cast<std::size_t>(state.range(1));
  const bool runs_own_search = state.range(2) != 0;
  static test_support::OpenAIServer embedder{{.dimensions = PASS_DIMS, .api_key = "sk-test"}};
  const std::filesystem::path& pristine = engine_pristine_file(memories);
  const std::filesystem::path working = pass_files().path() / "engine-working.db";
  const std::filesystem::path history = pass_files().path() / "engine-history.db";
  double pass_s = 0, merged = 0, beside_us = 0, beside_p99_us = 0;
  for (auto _ : state) {
    std::error_code ignored;
    for (const std::filesystem::path& leftover :
         {history, std::filesystem::path(working.string() + "-maintenance-retry")})
      std::filesystem::remove(leftover, ignored);
    std::filesystem::copy_file(pristine, working, std::filesystem::copy_options::overwrite_existing);
    host::Value::Map store_options{{"collection_name", PASS_COLLECTION},
                                   {"embedding_model_dims", static_cast<std::int64_t>(PASS_DIMS)},
                                   {"path", working.string()}};
    auto client = std::make_shared<vc::Mem0SDKClient>(vc::Mem0SDKClient::Options{
        .config = test_support::engine_config(
            {.openai_base_url = embedder.base_url(),
             .dims = static_cast<int>(PASS_DIMS),
             .vector_store = host::Value::map({{"provider", "memory"}, {"config", host::Value(std::move(store_options))}}),
             .history_db_path = history.string()})});
    host::EventLoop loop;
    loop.run_until_complete([&]() -> host::Task<void> {
      (void)co_await client->list_memories({.user_id = pass_owner(0), .agent_id = "concierge"});  // starts the engine
    }());
    auto store = std::dynamic_pointer_cast<mem0::MemoryVectorStore>(client->engine()->vector_store());
    if (!store || store->size() != memories) {
      state.SkipWithError("the engine does not hold the store file's rows");
      return;
    }
    std::optional<OwnerSearches> searches;
    if (owner_searching) {
      searches.emplace(*store, pass_owner(owners_of(memories) / 2));
      searches->start_pass(PASS_SEARCHES_WITHOUT);
    }
    auto scanner = std::make_shared<mm::EmbeddedMemoryMaintenanceScanner>(mm::EmbeddedMemoryMaintenanceScanner::Options{.store = store});
    // search:1 leaves the strategy to the job, as the scheduled run does: the engine's search,
    // which embeds each anchor's text on the stand-in.
    std::shared_ptr<vd::BaseSemanticMemoryDedupeStrategy> strategy;
    if (!runs_own_search) strategy = std::make_shared<PassStoreVectorSearch>(store);
    vd::SemanticMemoryDedupeJob job({.memory_client = client, .scanner = scanner, .strategy = std::move(strategy)});
    const auto start = Clock::now();
    const vd::SemanticMemoryDedupeRunResult result =
        loop.run_until_complete(job.run({.similarity_threshold = PASS_DEDUPE_THRESHOLD, .lookback_days = 0}));
    pass_s = pass_seconds_since(start);
    merged = static_cast<double>(result.deleted_memories);
    if (searches) {
      searches->stop();
      beside_us = searches->beside().percentile_us(0.5);
      beside_p99_us = searches->beside().percentile_us(0.99);
    }
    state.SetIterationTime(pass_s);
    loop.close();
  }
  state.counters["pass_s"] = pass_s;
  state.counters["merged"] = merged;
  state.counters["merges_per_s"] = pass_s > 0 ? merged / pass_s : 0;
  if (owner_searching) {
    state.counters["search_p50_beside_us"] = beside_us;
    state.counters["search_p99_beside_us"] = beside_p99_us;
  }
}

}  // namespace

BENCHMARK(BM_DedupeThroughTheEngine)
    ->ArgNames({"owner", "memories", "search"})
    ->Args({0, 100'000, 0})
    ->Args({1, 100'000, 0})
    ->Args({0, 100'000, 1})
    ->Args({1, 100'000, 1})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
