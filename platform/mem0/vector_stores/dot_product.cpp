#include "mem0/vector_stores/dot_product.hpp"

#include <atomic>

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#include <immintrin.h>
#define MEM0_HAS_AVX2_FMA_PATH 1
#endif

namespace mem0 {
namespace {

std::atomic<bool> portable_forced{false};

// Eight independent sums the compiler may vectorise; each is added in the same order wherever
// this is inlined, so a row scores the same alone or in a run.
inline float portable_dot(const float* a, const float* b, std::size_t n) noexcept {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) s[j] += a[i + j] * b[i + j];
  }
  float total = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; i < n; ++i) total += a[i] * b[i];
  return total;
}

#ifdef MEM0_HAS_AVX2_FMA_PATH

// Four accumulators hide the latency of the fused multiply-add, each taking every fourth block
// of eight; the main loop reads two rounds of blocks per turn (fewer loop instructions per
// product), the rest is read a round, then a block, then a float at a time, so no load ever
// reaches past the end.
__attribute__((target("avx2,fma"), always_inline)) inline float avx2_fma_dot(const float* a, const float* b,
                                                                             std::size_t n) noexcept {
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps();
  __m256 s3 = _mm256_setzero_ps();
  for (const float* const end = a + (n & ~std::size_t{63}); a != end; a += 64, b += 64) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + 8), _mm256_loadu_ps(b + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + 16), _mm256_loadu_ps(b + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + 24), _mm256_loadu_ps(b + 24), s3);
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + 32), _mm256_loadu_ps(b + 32), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + 40), _mm256_loadu_ps(b + 40), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + 48), _mm256_loadu_ps(b + 48), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + 56), _mm256_loadu_ps(b + 56), s3);
  }
  if ((n & 32) != 0) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + 8), _mm256_loadu_ps(b + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + 16), _mm256_loadu_ps(b + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + 24), _mm256_loadu_ps(b + 24), s3);
    a += 32;
    b += 32;
  }
  for (std::size_t blocks = (n & 31) / 8; blocks > 0; --blocks, a += 8, b += 8) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b), s0);
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_movehdup_ps(x));
  float total = _mm_cvtss_f32(x);
  for (std::size_t i = 0; i < (n & 7); ++i) total += a[i] * b[i];
  return total;
}

__attribute__((target("avx2,fma"), noinline)) float avx2_fma_dot_product(const float* a, const float* b,
                                                                          std::size_t n) noexcept {
  return avx2_fma_dot(a, b, n);
}

// The same products for a width known when compiling: the loops unroll into straight code with
// the same operations in the same order, so a row scores the same bits either way.
template <std::size_t N>
__attribute__((target("avx2,fma"), noinline)) float avx2_fma_dot_of_width(const float* a, const float* b) noexcept {
  return avx2_fma_dot(a, b, N);
}

template <std::size_t N>
void avx2_fma_score_rows_of_width(const float* matrix, std::size_t rows, const float* query, float* scores) noexcept {
  for (std::size_t row = 0; row < rows; ++row) scores[row] = avx2_fma_dot_of_width<N>(matrix + row * N, query);
}

// One scan of a run of rows, a call per row (inlining the products into the row loop measured
// slower: its extra induction variables cost more than the call). The common embedding widths
// get their unrolled products.
void avx2_fma_score_rows(const float* matrix, std::size_t rows, std::size_t dims, const float* query,
                         float* scores) noexcept {
  switch (dims) {
    case 384:
      return avx2_fma_score_rows_of_width<384>(matrix, rows, query, scores);
    case 768:
      return avx2_fma_score_rows_of_width<768>(matrix, rows, query, scores);
    case 1024:
      return avx2_fma_score_rows_of_width<1024>(matrix, rows, query, scores);
    case 1536:
      return avx2_fma_score_rows_of_width<1536>(matrix, rows, query, scores);
    default:
      for (std::size_t row = 0; row < rows; ++row) {
        scores[row] = avx2_fma_dot_product(matrix + row * dims, query, dims);
      }
  }
}

bool runs_avx2_fma() noexcept {
  // Reads the processor's feature bits once; they include the operating system's support
  // for the wide registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#endif

DotProduct best_dot_product() noexcept {
  static const DotProduct best = [] {
    const DotProduct vector = vector_dot_product();
    return vector != nullptr ? vector : &portable_dot_product;
  }();
  return best;
}

RowScorer best_row_scorer() noexcept {
  static const RowScorer best = [] {
    const RowScorer vector = vector_row_scorer();
    return vector != nullptr ? vector : &portable_row_scorer;
  }();
  return best;
}

}  // namespace

float portable_dot_product(const float* a, const float* b, std::size_t n) noexcept {
  return portable_dot(a, b, n);
}

void portable_row_scorer(const float* matrix, std::size_t rows, std::size_t dims, const float* query,
                         float* scores) noexcept {
  for (std::size_t row = 0; row < rows; ++row) scores[row] = portable_dot(matrix + row * dims, query, dims);
}

DotProduct vector_dot_product() noexcept {
#ifdef MEM0_HAS_AVX2_FMA_PATH
  static const bool available = runs_avx2_fma();
  if (available) return &avx2_fma_dot_product;
#endif
  return nullptr;
}

RowScorer vector_row_scorer() noexcept {
#ifdef MEM0_HAS_AVX2_FMA_PATH
  if (vector_dot_product() != nullptr) return &avx2_fma_score_rows;
#endif
  return nullptr;
}

RowScorer row_scorer() noexcept {
  return portable_forced.load(std::memory_order_relaxed) ? &portable_row_scorer : best_row_scorer();
}

DotProduct dot_product() noexcept {
  return portable_forced.load(std::memory_order_relaxed) ? &portable_dot_product : best_dot_product();
}

void force_portable_dot_product(bool forced) noexcept {
  portable_forced.store(forced, std::memory_order_relaxed);
}

}  // namespace mem0
