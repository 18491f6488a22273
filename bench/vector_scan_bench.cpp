// The "memory" store's similarity scan at 1k, 10k and 100k stored vectors of 384 dimensions,
// against a bare AVX2/FMA dot-product loop over the same normalised vectors (the yardstick:
// one score per row and the best row kept, nothing else). Each iteration times, side by side:
// the store's search on the path this machine picks ("store_us"), the same search with the
// portable loop forced ("portable_us", what the store ran before it chose at run time), and
// the yardstick ("reference_us"). "ratio_to_reference" is store_us over reference_us.
// "store_top1_us" is the store's search for the single best row: what it saves against store_us
// is the cost of handing back nine more rows (their ids and payloads are copies).
// The search asks for the owner's ten best rows by user and agent, which the store decides on
// its identity columns, so the time is the scan's own.
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "mem0/vector_stores/dot_product.hpp"
#include "mem0/vector_stores/memory.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t DIMS = 384;

std::vector<float> unit_vector(std::uint64_t seed) {
  std::vector<float> v(DIMS);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  double sum = 0;
  for (float& x : v) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    x = static_cast<float>(static_cast<double>(state >> 40) / static_cast<double>(1ull << 24) - 0.5);
    sum += static_cast<double>(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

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

__attribute__((noinline)) std::size_t reference_scan(const std::vector<float>& matrix, const std::vector<float>& query) {
  const std::size_t rows = matrix.size() / DIMS;
  std::size_t best_row = 0;
  float best = -2;
  for (std::size_t row = 0; row < rows; ++row) {
    const float score = reference_dot(matrix.data() + row * DIMS, query.data(), DIMS);
    if (score > best) {
      best = score;
      best_row = row;
    }
  }
  return best_row;
}

template <class F>
double seconds_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_VectorScan(benchmark::State& state) {
  if (mem0::vector_dot_product() == nullptr) {
    state.SkipWithError("this processor has no AVX2/FMA: nothing to compare");
    return;
  }
  const auto rows = static_cast<std::size_t>(state.range(0));
  mem0::MemoryVectorStore store({.collection_name = "bench", .embedding_model_dims = DIMS});
  std::vector<float> matrix;
  matrix.reserve(rows * DIMS);
  for (std::size_t begin = 0; begin < rows; begin += 1000) {
    std::vector<std::vector<float>> vectors;
    std::vector<host::Json> payloads;
    std::vector<std::string> ids;
    for (std::size_t i = begin; i < std::min(rows, begin + 1000); ++i) {
      vectors.push_back(unit_vector(i));
      matrix.insert(matrix.end(), vectors.back().begin(), vectors.back().end());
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
      .vectors = query, .filters = {{"user_id", "alice"}, {"agent_id", "concierge"}}, .top_k = 10};
  mem0::VectorSearchArgs best_only = args;
  best_only.top_k = 1;

  double store_s = 0;
  double portable_s = 0;
  double reference_s = 0;
  double top1_s = 0;
  for (auto _ : state) {
    store_s += seconds_of([&] { benchmark::DoNotOptimize(store.search(args)); });
    mem0::force_portable_dot_product(true);
    portable_s += seconds_of([&] { benchmark::DoNotOptimize(store.search(args)); });
    mem0::force_portable_dot_product(false);
    reference_s += seconds_of([&] { benchmark::DoNotOptimize(reference_scan(matrix, query)); });
    top1_s += seconds_of([&] { benchmark::DoNotOptimize(store.search(best_only)); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["store_us"] = store_s / n * 1e6;
  state.counters["portable_us"] = portable_s / n * 1e6;
  state.counters["reference_us"] = reference_s / n * 1e6;
  state.counters["store_top1_us"] = top1_s / n * 1e6;
  state.counters["ratio_to_reference"] = store_s / reference_s;
  state.counters["portable_to_store"] = portable_s / store_s;
}

BENCHMARK(BM_VectorScan)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
