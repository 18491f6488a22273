#include "support/peak_memory.hpp"

#include <malloc.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace test_support {

namespace {

// A "<name>:   <n> kB" line of /proc/self/status, in bytes.
std::uint64_t status_bytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  throw std::runtime_error("/proc/self/status has no " + name);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif
#else
constexpr bool UNDER_ASAN = false;
#endif

}  // namespace

PeakMemory::PeakMemory() {
  // Memory freed earlier but kept by the allocator would be reused unseen: it goes back first,
  // so what the code under test takes shows whatever ran before it.
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  if (!clear) throw std::runtime_error("cannot reset the resident memory's high-water mark");
  _start = status_bytes("VmRSS");
}

std::uint64_t PeakMemory::growth_bytes() const {
  const std::uint64_t peak = status_bytes("VmHWM");
  return peak > _start ? peak - _start : 0;
}

std::uint64_t PeakMemory::ceiling(std::uint64_t bytes) {
  if (!UNDER_ASAN) return bytes;
  return 3 * bytes + (256ull << 20);
}

}  // namespace test_support
