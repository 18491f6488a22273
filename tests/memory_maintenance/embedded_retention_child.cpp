// The child of the embedded store's kill test: runs one retention pass over a store file, as a
// scheduled run builds it (the maintenance store factory), and dies (SIGKILL) inside one of its
// bulk deletes, that delete's rows deleted but not yet committed.
//
//   embedded_retention_child <store file> <retention days> <bulk deletes to let through>
//
// A program of its own, started with exec, so the test's process never forks with threads.
#include <signal.h>

#include <atomic>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "embedded_kill_road.hpp"
#include "host/event_loop.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "vesk_memory/memory_maintenance/retention.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embedded_retention_child <store file> <retention days> <bulk deletes to let through>\n";
    return 2;
  }
  try {
    const std::string path = argv[1];
    const int retention_days = std::stoi(argv[2]);
    static std::atomic<int> let_through{std::stoi(argv[3])};
    mem0::MemoryVectorStore::set_bulk_delete_hook([](const std::vector<std::string>&) {
      if (let_through.fetch_sub(1) <= 0) raise(SIGKILL);
    });
    using namespace vesk_memory::memory_maintenance;
    auto scanner = build_memory_maintenance_store_scanner_from_manager_config(
        vesk_memory::builder::MemoryConfigInput(embedded_kill_road::store_config(path)));
    if (!scanner) throw std::runtime_error("the factory built no scanner");
    MemoryRetentionJob job({.scanner = scanner});
    host::EventLoop loop;
    loop.run_until_complete(job.run({.retention_days = retention_days}));
    return 0;  // the pass ended before the kill
  } catch (const std::exception& error) {
    std::cerr << "embedded_retention_child: " << error.what() << "\n";
    return 1;
  }
}
