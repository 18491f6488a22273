// Vectors of unit length drawn from a seed, the same on every run and machine, so that a
// benchmark's store holds the same rows each time it is built.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk_bench {

inline std::vector<float> seeded_unit_vector(std::uint64_t seed, std::size_t dims) {
  std::vector<float> v(dims);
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

}  // namespace vesk_bench
