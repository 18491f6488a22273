#include "vesk_memory/memory_maintenance/runtime/registration.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "host/no_destructor.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

struct RunnerBuilderSeam {
  std::mutex lock;
  detail::MemoryMaintenanceRunnerBuilder builder;  // empty: the real one
};

RunnerBuilderSeam& runner_builder_seam() {
  static host::NoDestructor<RunnerBuilderSeam> seam;
  return *seam;
}

MemoryMaintenanceRunner build_runner(BuildMemoryMaintenanceRunnerArgs args) {
  detail::MemoryMaintenanceRunnerBuilder builder;
  {
    RunnerBuilderSeam& seam = runner_builder_seam();
    std::lock_guard lock(seam.lock);
    builder = seam.builder;
  }
  if (builder) return builder(std::move(args));
  return _build_memory_maintenance_runner(std::move(args));
}

}  // namespace

std::vector<std::string> _register_memory_maintenance_schedulers(RegisterMemoryMaintenanceSchedulersArgs args) {
  const detail::MemoryMaintenanceRuntimeSupport& support = args.support;
  std::vector<std::string> scheduler_keys;

  if (support.vector_maintenance_supported && support.vector_scheduler_key) {
    const std::string& key = *support.vector_scheduler_key;
    // Only a run calls it, so no store client exists between runs.
    MemoryMaintenanceScannerBuilder scanner_builder = [snapshot = support.config_snapshot] {
      return _require_memory_maintenance_store_scanner(*snapshot);
    };
    const MemoryMaintenanceSchedulerOutcome outcome = _register_memory_maintenance_scheduler({
        .scheduler_key = key,
        .settings = args.settings,
        .inputs = {.api_key = args.api_key,
                   .instruction = args.instruction,
                   .host = args.host,
                   .config = support.config_snapshot,
                   .scheduler_key = key,
                   .vector_scheduler_key = key},
        .scanner_builder = std::move(scanner_builder),
    });
    if (counts_owner(outcome)) scheduler_keys.push_back(key);
  }

  if (support.sqlite_history_scheduler_key) {
    const std::string& key = *support.sqlite_history_scheduler_key;
    const MemoryMaintenanceSchedulerOutcome outcome = _register_memory_maintenance_scheduler({
        .scheduler_key = key,
        .settings = args.settings,
        .inputs = {.api_key = args.api_key,
                   .instruction = args.instruction,
                   .host = args.host,
                   .config = support.config_snapshot,
                   .scheduler_key = key,
                   .sqlite_history_enabled = true},
    });
    if (counts_owner(outcome)) scheduler_keys.push_back(key);
  }
  return scheduler_keys;
}

MemoryMaintenanceSchedulerOutcome _register_memory_maintenance_scheduler(RegisterOneMemoryMaintenanceSchedulerArgs args) {
  MemoryMaintenanceRunner runner = build_runner(
      {.inputs = std::move(args.inputs), .settings = args.settings, .scanner_builder = std::move(args.scanner_builder)});
  return ensure_memory_maintenance_scheduler(
      {.scheduler_key = std::move(args.scheduler_key), .settings = args.settings, .runner = std::move(runner)});
}

MemoryMaintenanceSchedulerKeys _collapse_scheduler_keys(std::vector<std::string> scheduler_keys) {
  if (scheduler_keys.empty()) return std::monostate{};
  if (scheduler_keys.size() == 1) return std::move(scheduler_keys.front());
  return scheduler_keys;
}

namespace detail {

void set_memory_maintenance_runner_builder(MemoryMaintenanceRunnerBuilder builder) {
  RunnerBuilderSeam& seam = runner_builder_seam();
  std::lock_guard lock(seam.lock);
  seam.builder = std::move(builder);
}

}  // namespace detail
}  // namespace vesk_memory::memory_maintenance
