// The process's resident memory now, from Linux's /proc/self/statm (its second field, in pages):
// what a benchmark reports as the memory a store or a pass holds.
//
//   const std::uint64_t before = vesk_bench::resident_bytes();
//   ... open the store ...
//   const double grown = static_cast<double>(vesk_bench::resident_bytes()) - static_cast<double>(before);
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace vesk_bench {

// 0 where the system has no /proc.
inline std::uint64_t resident_bytes() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace vesk_bench
