// The ids of the threads that carry the background loop worker's name (15 bytes, as Linux keeps
// it). A worker of an earlier test may still be winding down, so tests compare these sets rather
// than counts.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_runtime.hpp"

namespace test_support {

inline std::set<long> worker_threads() {
  const std::string name = std::string(vesk_memory::clients::MEM0_RUNTIME_THREAD_NAME).substr(0, 15);
  std::set<long> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ids.insert(std::stol(task.path().filename().string()));
  }
  return ids;
}

}  // namespace test_support
