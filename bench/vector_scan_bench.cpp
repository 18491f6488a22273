// The "memory" store's similarity scan at 1k, 10k and 100k stored vectors of 384 dimensions,
// against a bare AVX2/FMA loop over the same normalised vectors (the yardstick: one dot product
// per row and the ten best rows kept, nothing else).
//
// Both sides read the same vectors in the same layout: one row-major matrix of normalised
// floats, each row starting on a cache line. Each iteration times, in an order that rotates
// from one iteration to the next, and each right after an untimed call of the same kind (so
// every side starts with its own data as warm as the cache allows):
//   "store_us"       the store's search on the path this machine picks;
//   "portable_us"    the same search with the portable loop forced (what runs on a processor
//                    without AVX2/FMA);
//   "reference_us"   the yardstick;
//   "store_top1_us"  the store's search for the single best row: what it saves against
//                    store_us is the cost of handing back nine more rows (ids copied, payloads
//                    shared with the store) and ranking ten rows instead of one.
// Each counter is the median over the iterations (a call that lost its processor to another
// program on a loaded machine does not move it); "ratio_to_reference" is the median of the
// iterations' store_us / reference_us (both timed within one iteration, so a change of load or
// clock speed reaches both), "portable_to_store" likewise. Wall time, not the thread's
// processor time: reading that clock is a system call of microseconds in some virtual machines,
// which would weigh on the shorter calls.
// The search asks for the owner's ten best rows by user and agent, which the store decides on
// its identity columns, so the time is the scan's own.
//
// Instructions instead of time, which machine load does not distort: run under callgrind with
// collection off and name one side (store, reference) in VESK_BENCH_CALLGRIND_OP; only the
// timed calls of that side are collected:
//   VESK_BENCH_CALLGRIND_OP=store valgrind --tool=callgrind --collect-atstart=no \
//       build-release/bench/vector_scan_bench --benchmark_filter=BM_VectorScan/1000
// and divide the instructions by the count of collected calls the bench prints last.
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "seeded_vectors.hpp"
#include "callgrind_op.hpp"
#include "host/json.hpp"
#include "mem0/vector_stores/dot_product.hpp"
#include "mem0/vector_stores/memory.hpp"


namespace {

constexpr std::size_t DIMS = 384;
constexpr std::size_t TOP_K = 10;

std::vector<float> unit_vector(std::uint64_t seed) { return vesk_bench::seeded_unit_vector(seed, DIMS); }

// The yardstick's matrix, laid out as the store lays out its own.
struct AlignedMatrix {
  struct Free {
    void operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }
  };
  std::unique_ptr<float[], Free> data;
  std::size_t rows = 0;

  explicit AlignedMatrix(std::size_t rows_)
      : data(static_cast<float*>(::operator new[](rows_ * DIMS * sizeof(float), std::align_val_t{64}))),
        rows(rows_) {}
};

__attribute__((target("avx2,fma"))) float reference_dot(const float* a, const float* b, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps();
  __m256 s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_movehdup_ps(x));
  return _mm_cvtss_f32(x);  // DIMS is a multiple of 32: no tail
}

struct Kept {
  float score;
  std::size_t row;
};

// A score per row and the TOP_K best rows kept, best first: the least a scan must do.
__attribute__((noinline)) std::array<Kept, TOP_K> reference_scan(const AlignedMatrix& matrix,
                                                                 const std::vector<float>& query) {
  std::array<Kept, TOP_K> best{};
  std::size_t kept = 0;
  for (std::size_t row = 0; row < matrix.rows; ++row) {
    const float score = reference_dot(matrix.data.get() + row * DIMS, query.data(), DIMS);
    if (kept == TOP_K && score <= best[TOP_K - 1].score) continue;
    std::size_t at = kept < TOP_K ? kept++ : TOP_K - 1;
    for (; at > 0 && best[at - 1].score < score; --at) best[at] = best[at - 1];
    best[at] = {score, row};
  }
  return best;
}

double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// One side of the comparison: its timed calls, each after an untimed one of the same kind.
struct Side {
  vesk_bench::CallgrindOp collect;
  std::vector<double> seconds;

  explicit Side(const char* name) : collect(name) {}

  template <class F>
  void time(F&& f) {
    f();  // warms the caches with this side's own data
    std::chrono::steady_clock::time_point start, stop;
    collect.run([&] {
      start = std::chrono::steady_clock::now();
      f();
      stop = std::chrono::steady_clock::now();
    });
    seconds.push_back(std::chrono::duration<double>(stop - start).count());
  }
};

void BM_VectorScan(benchmark::State& state) {
  if (mem0::vector_dot_product() == nullptr) {
    state.SkipWithError("this processor has no AVX2/FMA: nothing to compare");
    return;
  }
  const auto rows = static_cast<std::size_t>(state.range(0));
  mem0::MemoryVectorStore store({.collection_name = "bench", .embedding_model_dims = DIMS});
  AlignedMatrix matrix(rows);
  for (std::size_t begin = 0; begin < rows; begin += 1000) {
    std::vector<std::vector<float>> vectors;
    std::vector<host::Json> payloads;
    std::vector<std::string> ids;
    for (std::size_t i = begin; i < std::min(rows, begin + 1000); ++i) {
      vectors.push_back(unit_vector(i));
      std::copy(vectors.back().begin(), vectors.back().end(), matrix.data.get() + i * DIMS);
      payloads.push_back({{"data", "memory " + std::to_string(i)},
                          {"user_id", "alice"},
                          {"agent_id", "concierge"},
                          {"role", "user"},
                          {"source", "alice"},
                          {"target", "concierge"}});
      ids.push_back("m" + std::to_string(i));
    }
    store.insert(vectors, payloads, ids);
  }
  const std::vector<float> query = unit_vector(rows + 1);
  const mem0::VectorSearchArgs args{
      .vectors = query, .filters = {{"user_id", "alice"}, {"agent_id", "concierge"}}, .top_k = TOP_K};
  mem0::VectorSearchArgs best_only = args;
  best_only.top_k = 1;

  Side store_side("store"), portable_side("portable"), reference_side("reference"), top1_side("top1");
  const auto run = [&](std::size_t which) {
    switch (which) {
      case 0:
        store_side.time([&] { benchmark::DoNotOptimize(store.search(args)); });
        break;
      case 1:
        mem0::force_portable_dot_product(true);
        portable_side.time([&] { benchmark::DoNotOptimize(store.search(args)); });
        mem0::force_portable_dot_product(false);
        break;
      case 2:
        reference_side.time([&] { benchmark::DoNotOptimize(reference_scan(matrix, query)); });
        break;
      default:
        top1_side.time([&] { benchmark::DoNotOptimize(store.search(best_only)); });
    }
  };
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 4; ++i) run((first + i) % 4);
    first = (first + 1) % 4;
  }

  std::vector<double> to_reference;
  std::vector<double> portable_to_store;
  for (std::size_t i = 0; i < store_side.seconds.size(); ++i) {
    to_reference.push_back(store_side.seconds[i] / reference_side.seconds[i]);
    portable_to_store.push_back(portable_side.seconds[i] / store_side.seconds[i]);
  }
  state.counters["store_us"] = median(store_side.seconds) * 1e6;
  state.counters["portable_us"] = median(portable_side.seconds) * 1e6;
  state.counters["reference_us"] = median(reference_side.seconds) * 1e6;
  state.counters["store_top1_us"] = median(top1_side.seconds) * 1e6;
  state.counters["ratio_to_reference"] = median(to_reference);
  state.counters["portable_to_store"] = median(portable_to_store);
}

// At least a second a run: some dozens of iterations at 100k rows for the medians.
BENCHMARK(BM_VectorScan)->Arg(1'000)->Arg(10'000)->Arg(100'000)->MinTime(1.0)->Unit(benchmark::kMillisecond);

}  // namespace
