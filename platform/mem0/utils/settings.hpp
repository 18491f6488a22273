// Internal to mem0; do not include directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/env.hpp"

namespace mem0::detail {

// A provider setting: the configured value when set (non-empty), else the environment
// variable's when set, else nothing. The variable is read at the call.
inline std::optional<std::string> setting_or_env(const std::optional<std::string>& setting,
                                                 std::string_view variable) {
  if (host::is_set(setting)) return setting;
  std::optional<std::string> value = host::getenv(variable);
  return host::is_set(value) ? value : std::nullopt;
}

}  // namespace mem0::detail
