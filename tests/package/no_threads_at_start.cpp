// Linking the library must not start anything: before the program's first call into it, the
// process has its main thread alone (static initialisers start no thread).
#include <filesystem>
#include <iostream>
#include <iterator>

#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/memory_manager.hpp"

int main() {
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                     std::filesystem::directory_iterator{});
  if (threads != 1) {
    std::cerr << "expected 1 thread before the first call, found " << threads << "\n";
    return 1;
  }
  // Referenced so that the library's objects, and their static initialisers, are linked in.
  vesk_memory::builder::MemoryManagerConfigBuilder builder;
  (void)builder;
  std::cout << "one thread before the first call\n";
  return 0;
}
