// The dot product of the "memory" store's similarity scan, with the machine's vector
// instructions where the processor has them.
//
//   const mem0::DotProduct dot = mem0::dot_product();    // pick once per scan
//   float one = dot(matrix + row * dims, query, dims);
//   mem0::row_scorer()(matrix, rows, dims, query, scores);   // a run of rows, one call
//
// A library cannot assume its host's CPU: the library is built for baseline x86-64, and an
// AVX2/FMA variant compiled for that target alone is chosen at run time when the processor
// (and the operating system) support it. Everywhere else the portable loop runs.
//
// NOTE: the paths add the products in different orders, so their results may differ in the
// last bits; each path is deterministic, so equal rows still score equal within one path.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "mem0/vector_stores/matrix_pages.hpp"

namespace mem0 {

using DotProduct = float (*)(const float* a, const float* b, std::size_t n) noexcept;
// Scores `rows` consecutive rows of a row-major matrix of `dims` floats per row:
// scores[r] = dot(matrix + r * dims, query, dims). Each row scores exactly as the DotProduct
// of the same path scores it, wherever it sits in the run.
using RowScorer = void (*)(const float* matrix, std::size_t rows, std::size_t dims, const float* query,
                           float* scores) noexcept;

// The best path for this machine, or the portable one while it is forced (below).
DotProduct dot_product() noexcept;

// The portable loop: plain C++, eight independent sums the compiler may vectorise.
float portable_dot_product(const float* a, const float* b, std::size_t n) noexcept;

// The AVX2/FMA path, or nothing when this processor cannot run it.
DotProduct vector_dot_product() noexcept;

// The row scorer of the path dot_product() hands out now.
RowScorer row_scorer() noexcept;
// Row scorers of each path, as above.
void portable_row_scorer(const float* matrix, std::size_t rows, std::size_t dims, const float* query,
                         float* scores) noexcept;
RowScorer vector_row_scorer() noexcept;

// Tests: makes dot_product() and row_scorer() hand out the portable loop (true) or the
// machine's best again (false). Affects scans that start after the call, in every thread.
void force_portable_dot_product(bool forced) noexcept;

// Memory for a matrix the scan reads: every block starts on a cache line, so rows whose width
// is a multiple of 16 floats never split a wide load across two lines.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t ALIGNMENT{64};

  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}

  // A large matrix is mapped on its own, in huge pages where the system gives them
  // (matrix_pages.hpp): a first touch of its pages costs 512 times fewer faults.
  T* allocate(std::size_t n) {
    if (n * sizeof(T) >= MATRIX_MAPPED_MIN_BYTES) return static_cast<T*>(map_matrix(n * sizeof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T), ALIGNMENT));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= MATRIX_MAPPED_MIN_BYTES) return unmap_matrix(p, n * sizeof(T));
    ::operator delete(p, ALIGNMENT);
  }

  // A value made without arguments is left as it is (default-initialised, so a float is not
  // zeroed): a matrix grown for rows about to be written is not written twice, and its pages are
  // first touched by whichever thread writes the rows.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace mem0
