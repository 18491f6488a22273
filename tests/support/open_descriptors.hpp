// How many descriptors the process has open now, read from /proc/self/fd; 0 where it cannot be
// read. Shared by the descriptor tests and the connection benchmark.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace test_support {

inline std::size_t open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own
}

}  // namespace test_support
