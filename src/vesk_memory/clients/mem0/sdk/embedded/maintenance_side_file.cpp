#include "vesk_memory/clients/mem0/sdk/embedded/maintenance_side_file.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

namespace vesk_memory::memory_maintenance {

namespace {

constexpr const char* MAINTENANCE_SIDE_FILE_SUFFIX = "-maintenance-retry";
// The retry store's and the put-back records' connections share the file: a write waits for
// the other's.
constexpr auto MAINTENANCE_SIDE_FILE_BUSY_TIMEOUT = std::chrono::seconds(5);

}  // namespace

std::string embedded_maintenance_side_file(const std::string& store_file) {
  std::error_code unresolved;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(store_file, unresolved);
  return (unresolved ? store_file : canonical.string()) + MAINTENANCE_SIDE_FILE_SUFFIX;
}

std::shared_ptr<sqlite::Connection> open_embedded_maintenance_side_file(const std::string& side_file) {
  std::shared_ptr<sqlite::Connection> db = sqlite::connect(side_file, MAINTENANCE_SIDE_FILE_BUSY_TIMEOUT);
  db->execute("PRAGMA synchronous=FULL");
  return db;
}

}  // namespace vesk_memory::memory_maintenance
