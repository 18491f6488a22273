// Internal to mem0; do not include directly.
#pragma once

#include <string>

namespace mem0::detail {

// Creates the missing parent directories of the file at `path` (nothing for a bare file
// name). Throws host::OSError when they cannot be made.
void create_parent_directories(const std::string& path);

}  // namespace mem0::detail
