#include "vesk_memory/memory_maintenance/runtime/support.hpp"

#include "host/errors.hpp"

// Placeholder until target resolution is built.
namespace vesk_memory::memory_maintenance {

std::optional<detail::MemoryMaintenanceRuntimeSupport> _resolve_memory_maintenance_runtime_support(
    const builder::MemoryConfigInput& /*config*/) {
  return std::nullopt;
}

std::optional<std::string> _normalize_scheduler_key(const std::optional<std::string>& value) {
  return value;
}

builder::MemoryConfigInput _clone_memory_maintenance_runtime_config(const builder::MemoryConfigInput& config) {
  return config;
}

}  // namespace vesk_memory::memory_maintenance
