#include "vesk_memory/clients/mem0/sdk/embedded/maintenance_side_file.hpp"

#include <filesystem>
#include <system_error>

namespace vesk_memory::memory_maintenance {

namespace {

constexpr const char* MAINTENANCE_SIDE_FILE_SUFFIX = "-maintenance-retry";

}  // namespace

std::string embedded_maintenance_side_file(const std::string& store_file) {
  std::error_code unresolved;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(store_file, unresolved);
  return (unresolved ? store_file : canonical.string()) + MAINTENANCE_SIDE_FILE_SUFFIX;
}

}  // namespace vesk_memory::memory_maintenance
