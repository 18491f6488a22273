// Large collections in the "memory" store: searches shared by threads, and listings by owner.
//
// BM_LargeSearch/<rows>/<threads>: one search (top 10, the owner's filter, every row the owner's)
// over <rows> memories of 256 dimensions, with the store's search spread over <threads> threads
// (the searching one included). Counters:
//   "one_pass_ms"      one pass of the dot product over a matrix as large, on one thread: what a
//                      scan costs at the machine's memory bandwidth;
//   "ideal_ms"         one_pass_ms / threads;
//   "ratio_to_ideal"   the search's mean time over ideal_ms (both of the same run).
// BM_ScanCrossover/<rows>/<threads>: the same search over stores around the size from which a
// search is shared (MemoryVectorStore::PARALLEL_SCAN_MIN_FLOATS, 2^22 floats: 16384 rows of 256),
// with the sharing forced on (<threads> > 1) or off: where the shared search starts to win.
// Counter "floats": the matrix's size.
// BM_OwnerListing/<rows>/<owners>: a 10-row listing of one owner's newest memories, the rows
// spread over <owners> owners in turn.
// BM_DeepListingPage/<filter>: the listing of one owner of 100,000 memories (among 100,000 of
// others), pages of 1,000 read by offset, side by side in each iteration after a write of another
// owner's row: page 1, page 99, page 100 (the next page) and page 100 again. <filter> 0: the owner
// alone ({"user_id": u}); 1: the owner and a condition on the payload beyond it, as a listing with
// an app id sends; 2: the owner's two lanes under "OR", as a listing of both scopes sends.
// Counters, each the best of the run: "page1_us", "page99_us" (no read to resume from: the write
// made earlier reads useless), "ratio" (page99 / page1), "page100_next_us" and "page100_again_us"
// (reads that resume where an earlier read passed by, vector_stores/listing_marks.hpp) and
// "resumed_ratio" (the larger of those two / page1). Vectors of 8 dimensions: a listing never
// reads them.
// BM_ScopeDelete/<rows>: deleting a scope of 10,000 memories (both lanes under "OR", as a
// delete of both scopes sends) from a store of <rows> memories: the scope listed whole
// (list_all) and deleted in one call (delete_many), the scope's rows spread evenly among the
// others (999 owners). Each iteration puts the scope back first, untimed. Vectors of 8
// dimensions, so a million rows fit in memory. Counters: "ms", the best iteration; "list_ms",
// the best listing of the scope. From the second iteration on the scope sits at the store's end
// (put back last), so its delete moves no row: what a million-row store adds is cache misses
// (the id map's find and erase, the payloads freed, the answer allocated, each about a
// microsecond a row on a loaded machine against a tenth of that from cache). Measured at load
// 11-12: 13.9 / 45.7 ms (listing 4.6 / 13.6) while the listing asked the filter of every row of
// an exact plan and each write reserved exactly its rows; after, 12.9 / 34.8, 19.6 / 33.3 and
// 8.9 / 38.1 ms in three runs (listing 1.4 / 5.0). With the payloads of a large delete freed on a
// worker and a walk's page given its room at once, at load 16-18 (the 8 cores oversubscribed):
// 10.0 / 25.1, 12.5 / 29.2, 11.9 / 20.4, 6.1 / 24.4, 6.1 / 31.6 and 6.5 / 19.3 ms in six runs.
// At load 8-9: 5.5 / 20.5, 6.2 / 19.8, 6.1 / 23.1, 13.4 / 19.9, 6.6 / 20.5, 11.4 / 26.8 ms (ratios
// 1.5 to 3.8), against 8.6 / 22.7, 9.2 / 28.1, 8.7 / 25.4, 8.3 / 38.1, 12.8 / 33.4 with the payloads
// freed on the caller (2.6 to 4.6): both deletes gain, so the ratio does not. The listing of the
// large store slows (list_ms 6.4-9.2 against 3.2-6.5) while the worker still frees the previous
// iteration's payloads beside it. Left in the large delete: the id map's find and erase (cache
// misses of node-based hashing), the answer's set and its sort.
// Timed inside the delete (load 15-17), with the ids in a flat table of (hash, position) slots,
// looked up a few ahead and taken out in a pass of their own, and the freeing worker stepping
// aside once: the lookups 0.53-0.57 ms against 1.1-1.9 in the node-based map (0.24-0.34 in a
// store of the scope alone), the removal 1.5-1.7 ms against 3.3-4.4, the payloads' hand-over
// 13-45 us where it had taken 6 ms whenever the woken worker ran first on the caller's core. The
// answer's sort and set, 2.5-3 ms, cost the same in both stores. Alternating runs with the node-based
// map (load 15-18, the suite building beside them), ms of the 10,000 / 1,000,000 stores: before
// 6.2 / 24.0, 7.0 / 42.8, 5.3 / 26.0, 11.4 / 46.7, 38.3 / 37.9 (ratios 3.9, 6.1, 4.9, 4.1, 1.0);
// after 8.5 / 19.9, 5.3 / 14.2, 6.2 / 26.1, 16.9 / 15.8, 16.9 / 9.3 (ratios 2.3, 2.7, 4.2, 0.9,
// 0.5), and three more once the table took its slots through operator new (load 14-15): 12.0 /
// 30.8, 4.7 / 18.0, 15.6 / 10.4 (2.6, 3.9, 0.7). A ratio below 1 is a small store's delete slowed
// by the machine, not a fast large one: at this load the ratio is not held reliably under 3. At
// load 10-12, five runs: 6.4 / 10.4, 4.3 / 11.4, 5.5 / 8.6, 7.9 / 10.9, 4.7 / 10.8 ms (ratios 1.6,
// 2.6, 1.6, 1.4, 2.3), against 5.1 / 21.3 and 6.7 / 21.2 (4.2, 3.2) in the node-based map's runs
// alternating with the last two. What the large store still adds
// is mostly its listing (list_ms 5.7-7.2 against 1.7-2.7): each row answered shares its payload,
// a count changed in a block scattered over a large heap.
// Run at a known machine load (uptime): shared scans are slowed by whatever else the cores and
// the memory bus are busy with.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "mem0/vector_stores/dot_product.hpp"
#include "mem0/vector_stores/list_all.hpp"
#include "mem0/vector_stores/memory.hpp"

namespace {

using host::Json;

constexpr std::size_t SCAN_BENCH_DIMS = 256;
constexpr std::size_t SCAN_BENCH_BATCH = 10'000;

std::vector<float> scan_bench_vector(std::uint64_t seed) {
  std::vector<float> v(SCAN_BENCH_DIMS);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (float& x : v) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    x = static_cast<float>(static_cast<double>(state >> 40) / static_cast<double>(1ull << 24) - 0.5);
  }
  return v;
}

// Sets the search threads where the store takes them (a build of the store without shared
// scans measures one thread, whatever is asked).
template <class Options>
void set_scan_bench_threads(Options& options, unsigned threads) {
  if constexpr (requires { options.search_threads; }) options.search_threads = threads;
}

// Shares every scan of more than one thread, however small the matrix (where the store takes it).
template <class Options>
void share_every_scan_bench_search(Options& options) {
  if constexpr (requires { options.parallel_scan_min_floats; }) options.parallel_scan_min_floats = 0;
}

mem0::MemoryVectorStore::Options scan_bench_options(unsigned threads, bool share_every_scan) {
  mem0::MemoryVectorStore::Options options;
  options.embedding_model_dims = static_cast<std::int64_t>(SCAN_BENCH_DIMS);
  set_scan_bench_threads(options, threads);
  if (share_every_scan) share_every_scan_bench_search(options);
  return options;
}

// Inserts rows 0 to `rows` - 1 (ids "m-<i>") in batches of SCAN_BENCH_BATCH, row i's vector and
// payload made by make_row(i).
template <class MakeRow>
void insert_bench_rows(mem0::MemoryVectorStore& store, std::size_t rows, MakeRow make_row) {
  std::vector<std::vector<float>> vectors;
  std::vector<Json> payloads;
  std::vector<std::string> ids;
  for (std::size_t first = 0; first < rows; first += SCAN_BENCH_BATCH) {
    vectors.clear();
    payloads.clear();
    ids.clear();
    for (std::size_t i = first; i < std::min(rows, first + SCAN_BENCH_BATCH); ++i) {
      auto [vector, payload] = make_row(i);
      vectors.push_back(std::move(vector));
      payloads.push_back(std::move(payload));
      ids.push_back("m-" + std::to_string(i));
    }
    store.insert(vectors, payloads, ids);
  }
}

std::unique_ptr<mem0::MemoryVectorStore> scan_bench_store(std::size_t rows, std::size_t owners, unsigned threads,
                                                          bool share_every_scan = false) {
  auto store = std::make_unique<mem0::MemoryVectorStore>(scan_bench_options(threads, share_every_scan));
  insert_bench_rows(*store, rows, [owners](std::size_t i) {
    return std::pair{scan_bench_vector(i),
                     Json{{"user_id", "user-" + std::to_string(i % owners)}, {"data", "fact " + std::to_string(i)}}};
  });
  return store;
}

// Seconds of one pass of the row scorer over a matrix of `rows` rows, best of three.
double one_pass_seconds(std::size_t rows) {
  std::vector<float, mem0::CacheLineAllocator<float>> matrix(rows * SCAN_BENCH_DIMS);
  for (std::size_t i = 0; i < matrix.size(); ++i) matrix[i] = static_cast<float>(i % 97) * 0.01f;
  std::vector<float> scores(rows);
  const std::vector<float> query = scan_bench_vector(7);
  const mem0::RowScorer score = mem0::row_scorer();
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    score(matrix.data(), rows, SCAN_BENCH_DIMS, query.data(), scores.data());
    benchmark::DoNotOptimize(scores.data());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// The store of the last (rows, threads) asked for, kept while the repetitions of one benchmark
// run: filling a million rows takes far longer than the searches measured on it.
mem0::MemoryVectorStore& kept_scan_bench_store(std::size_t rows, unsigned threads, bool share_every_scan = false) {
  static std::unique_ptr<mem0::MemoryVectorStore> kept;
  static std::tuple<std::size_t, unsigned, bool> kept_for{0, 0, false};
  if (!kept || kept_for != std::tuple{rows, threads, share_every_scan}) {
    kept.reset();  // one large store alive at a time
    kept = scan_bench_store(rows, 1, threads, share_every_scan);
    kept_for = {rows, threads, share_every_scan};
  }
  return *kept;
}

void BM_LargeSearch(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto threads = static_cast<unsigned>(state.range(1));
  const double one_pass = one_pass_seconds(rows);
  mem0::MemoryVectorStore* const store = &kept_scan_bench_store(rows, threads);
  const mem0::VectorSearchArgs args{.vectors = scan_bench_vector(12345), .filters = {{"user_id", "user-0"}}, .top_k = 10};
  store->search(args);  // the scan threads start and the scratch is sized
  std::size_t searches = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->search(args));
    ++searches;
  }
  const double mean = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(searches);
  state.counters["one_pass_ms"] = one_pass * 1e3;
  state.counters["ideal_ms"] = one_pass * 1e3 / threads;
  state.counters["ratio_to_ideal"] = mean / (one_pass / threads);
}
BENCHMARK(BM_LargeSearch)
    ->ArgsProduct({{100'000, 1'000'000}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

void BM_ScanCrossover(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto threads = static_cast<unsigned>(state.range(1));
  mem0::MemoryVectorStore& store = kept_scan_bench_store(rows, threads, threads > 1);
  const mem0::VectorSearchArgs args{.vectors = scan_bench_vector(12345), .filters = {{"user_id", "user-0"}}, .top_k = 10};
  store.search(args);
  for (auto _ : state) benchmark::DoNotOptimize(store.search(args));
  state.counters["floats"] = static_cast<double>(rows * SCAN_BENCH_DIMS);
}
BENCHMARK(BM_ScanCrossover)
    ->ArgsProduct({{4'096, 8'192, 12'288, 16'384, 24'576, 32'768, 65'536}, {1, 2, 4}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_OwnerListing(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto owners = static_cast<std::size_t>(state.range(1));
  const auto store = scan_bench_store(rows, owners, 1);
  const mem0::VectorListArgs args{.filters = {{"user_id", "user-0"}}, .limit = 10};
  for (auto _ : state) benchmark::DoNotOptimize(store->list(args));
}
BENCHMARK(BM_OwnerListing)
    ->ArgsProduct({{100'000, 1'000'000}, {1, 100}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

constexpr std::size_t NARROW_DIMS = 8;

// A store of narrow rows: `rows` rows, row i owned by owner_of(i), inserted oldest first.
template <class OwnerOf>
std::unique_ptr<mem0::MemoryVectorStore> narrow_bench_store(std::size_t rows, OwnerOf owner_of) {
  mem0::MemoryVectorStore::Options options;
  options.embedding_model_dims = static_cast<std::int64_t>(NARROW_DIMS);
  auto store = std::make_unique<mem0::MemoryVectorStore>(options);
  insert_bench_rows(*store, rows, [&owner_of](std::size_t i) {
    std::vector<float> vector(NARROW_DIMS, 0.0f);
    vector[i % NARROW_DIMS] = 1.0f;
    return std::pair{std::move(vector),
                     Json{{"user_id", owner_of(i)}, {"app_id", "app"}, {"data", "fact " + std::to_string(i)}}};
  });
  return store;
}

double best_seconds(double best, std::chrono::steady_clock::time_point start) {
  return std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void BM_DeepListingPage(benchmark::State& state) {
  constexpr std::int64_t PAGE = 1'000;
  static const auto store = narrow_bench_store(200'000, [](std::size_t i) { return i % 2 == 0 ? "owner" : "other"; });
  const std::vector<Json> filters = {
      {{"user_id", "owner"}},
      {{"user_id", "owner"}, {"app_id", "app"}},
      {{"OR", Json::array({{{"agent_id", "owner"}}, {{"user_id", "owner"}}})}},
  };
  const Json& filter = filters.at(static_cast<std::size_t>(state.range(0)));
  const auto page = [&](std::int64_t number) {
    return store->list({.filters = filter, .limit = PAGE, .offset = (number - 1) * PAGE});
  };
  // A write of another owner's row: the store's rows changed, so no earlier read is resumed.
  const Json other_row = {{"user_id", "other"}, {"app_id", "app"}, {"data", "fact 1"}};
  double first = 1e9;
  double cold = 1e9;
  double again = 1e9;
  double next = 1e9;
  for (auto _ : state) {
    state.PauseTiming();
    store->update("m-1", std::nullopt, other_row);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(page(1));
    first = best_seconds(first, start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(page(99));
    cold = best_seconds(cold, start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(page(100));
    next = best_seconds(next, start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(page(100));
    again = best_seconds(again, start);
  }
  state.counters["page1_us"] = first * 1e6;
  state.counters["page99_us"] = cold * 1e6;
  state.counters["ratio"] = cold / first;
  state.counters["page100_next_us"] = next * 1e6;
  state.counters["page100_again_us"] = again * 1e6;
  state.counters["resumed_ratio"] = std::max(again, next) / first;
}
BENCHMARK(BM_DeepListingPage)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_ScopeDelete(benchmark::State& state) {
  constexpr std::size_t SCOPE = 10'000;
  const auto rows = static_cast<std::size_t>(state.range(0));
  const std::size_t spread = rows / SCOPE;  // one row in `spread` is the scope's
  const auto owner_of = [spread](std::size_t i) {
    return i % spread == 0 ? std::string("scope") : "owner-" + std::to_string(i % 999);
  };
  const auto store = narrow_bench_store(rows, owner_of);
  const Json scope = {{"OR", Json::array({{{"agent_id", "scope"}}, {{"user_id", "scope"}}})}};
  std::vector<std::vector<float>> vectors;
  std::vector<Json> payloads;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < rows; i += spread) {
    std::vector<float> v(NARROW_DIMS, 0.0f);
    v[i % NARROW_DIMS] = 1.0f;
    vectors.push_back(std::move(v));
    payloads.push_back(Json{{"user_id", "scope"}, {"app_id", "app"}, {"data", "fact " + std::to_string(i)}});
    ids.push_back("m-" + std::to_string(i));
  }
  double best = 1e9;
  double best_list = 1e9;
  for (auto _ : state) {
    state.PauseTiming();
    store->insert(vectors, payloads, ids);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> doomed;
    for (const mem0::OutputData& row : mem0::list_all(*store, scope)) doomed.push_back(row.id);
    best_list = best_seconds(best_list, start);
    if (store->delete_many(doomed).size() != SCOPE) state.SkipWithError("the scope was not deleted whole");
    best = best_seconds(best, start);
  }
  state.counters["ms"] = best * 1e3;
  state.counters["list_ms"] = best_list * 1e3;
}
BENCHMARK(BM_ScopeDelete)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
