// The dot product of the "memory" store's similarity scan, with the machine's vector
// instructions where the processor has them.
//
//   const mem0::DotProduct dot = mem0::dot_product();    // pick once per scan
//   for (std::size_t row = 0; row < rows; ++row) score[row] = dot(matrix + row * dims, query, dims);
//
// A library cannot assume its host's CPU: the library is built for baseline x86-64, and an
// AVX2/FMA variant compiled for that target alone is chosen at run time when the processor
// (and the operating system) support it. Everywhere else the portable loop runs.
//
// NOTE: the paths add the products in different orders, so their results may differ in the
// last bits; each path is deterministic, so equal rows still score equal within one path.
#pragma once

#include <cstddef>

namespace mem0 {

using DotProduct = float (*)(const float* a, const float* b, std::size_t n) noexcept;

// The best path for this machine, or the portable one while it is forced (below).
DotProduct dot_product() noexcept;

// The portable loop: plain C++, eight independent sums the compiler may vectorise.
float portable_dot_product(const float* a, const float* b, std::size_t n) noexcept;

// The AVX2/FMA path, or nothing when this processor cannot run it.
DotProduct vector_dot_product() noexcept;

// Tests: makes dot_product() hand out the portable loop (true) or the machine's best again
// (false). Affects scans that start after the call, in every thread.
void force_portable_dot_product(bool forced) noexcept;

}  // namespace mem0
