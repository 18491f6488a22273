#include "mem0/utils/files.hpp"

#include <filesystem>

#include "host/errors.hpp"
#include "host/library_cause.hpp"

namespace mem0::detail {

void create_parent_directories(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) throw host::in_own_words(host::OSError("Cannot create " + parent.string() + ": " + error.message()));
}

}  // namespace mem0::detail
