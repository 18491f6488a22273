#include "host/env.hpp"

#include <cstdlib>

namespace host {

std::optional<std::string> getenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace host
