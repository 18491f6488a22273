/*
 * Turns a support record into one runner per maintenance target and offers each runner to the
 * scheduler registry. The vector-store target goes first, then the history file, and both pass
 * through the same path: shared inputs are filled in, the runner is built, and the registry's
 * outcome decides whether the key is returned. Runner construction goes through a replaceable
 * builder held in a mutex-guarded slot.
 */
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
    // Copied under the lock and called after it is released, so a slow builder blocks no other
    // registration, and one that sets a new builder itself does not deadlock.
    builder = seam.builder;
  }
  if (builder) return builder(std::move(args));
  return _build_memory_maintenance_runner(std::move(args));
}

}  // namespace

std::vector<std::string> _register_memory_maintenance_schedulers(RegisterMemoryMaintenanceSchedulersArgs args) {
  const detail::MemoryMaintenanceRuntimeSupport& support = args.support;
  std::vector<std::string> scheduler_keys;

  // A receipt holds only keys this registration co-owns, so releasing it can never stop a
  // scheduler that another manager started after this one's start failed.
  auto register_target = [&](const std::string& key, detail::MemoryMaintenanceRunnerInputs inputs,
                             MemoryMaintenanceScannerBuilder scanner_builder) {
    // The caller passes only what sets its target apart; everything both targets share is filled
    // in here. The arguments are copied, not moved, because a second target may need them again.
    inputs.api_key = args.api_key;
    inputs.instruction = args.instruction;
    inputs.host = args.host;
    inputs.config = support.config_snapshot;
    inputs.scheduler_key = key;
    inputs.in_memory_store = support.in_memory_store;
    const MemoryMaintenanceSchedulerOutcome outcome = _register_memory_maintenance_scheduler(
        {.scheduler_key = key, .settings = args.settings, .inputs = std::move(inputs),
         .scanner_builder = std::move(scanner_builder)});
    // Depends on the outcome alone: with two targets of which only the history one counts this
    // caller as owner, the result is a single key.
    if (counts_owner(outcome)) scheduler_keys.push_back(key);
  };

  if (support.vector_maintenance_supported && support.vector_scheduler_key) {
    const std::string& key = *support.vector_scheduler_key;
    // Only a run calls it, so no store client exists between runs.
    register_target(key, {.vector_scheduler_key = key},
                    [snapshot = support.config_snapshot, in_memory = support.in_memory_store] {
                      // The lambda owns copies of the snapshot handle and the in-memory store,
                      // since it is called after this function has returned. The pointer passed on
                      // refers to the lambda's own copy and is null when no such store was given.
                      return _require_memory_maintenance_store_scanner(*snapshot, in_memory ? &*in_memory : nullptr);
                    });
  }
  if (support.sqlite_history_scheduler_key) {
    register_target(*support.sqlite_history_scheduler_key, {.sqlite_history_enabled = true}, nullptr);
  }
  return scheduler_keys;
}

MemoryMaintenanceSchedulerOutcome _register_memory_maintenance_scheduler(RegisterOneMemoryMaintenanceSchedulerArgs args) {
  // The runner is built before the registry is asked, so an error from the builder leaves the
  // registry untouched for this key. The settings are copied into both the runner and the registry
  // call.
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
  // Affects later registrations only; runners already handed to the registry stay as they were
  // built.
  seam.builder = std::move(builder);
}

}  // namespace detail
}  // namespace vesk_memory::memory_maintenance
