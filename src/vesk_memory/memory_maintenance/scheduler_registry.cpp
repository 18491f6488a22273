/*
 * Keeps a process-wide table that maps each key to one scheduler and a count of its owners, so
 * that several managers of the same store share one maintenance thread. Ensuring a key shares a
 * live scheduler, replaces one that has ended or is stopping, or starts a new one; releasing it
 * lowers the count and stops the scheduler at zero. Each ensure call that returns registered or
 * reused should be matched by one release with the same key. One mutex guards the table, and
 * schedulers are taken out of it under the lock but stopped after it is released, because stopping
 * can wait for a thread.
 */
#include "vesk_memory/memory_maintenance/scheduler_registry.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/exit.hpp"
#include "host/no_destructor.hpp"
#include "host/time.hpp"
#include "vesk_core/logging.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

using detail::MemoryMaintenanceScheduler;
using Outcome = MemoryMaintenanceSchedulerOutcome;

constexpr std::string_view SCHEDULER_EVENT_REGISTERED = "memory_maintenance_scheduler_registered";
constexpr std::string_view SCHEDULER_EVENT_REUSED = "memory_maintenance_scheduler_reused";
constexpr std::string_view SCHEDULER_EVENT_RELEASED = "memory_maintenance_scheduler_released";
constexpr std::string_view SCHEDULER_EVENT_SKIPPED = "memory_maintenance_scheduler_skipped";
constexpr std::string_view SCHEDULER_EVENT_START_FAILED = "memory_maintenance_scheduler_start_failed";
constexpr std::string_view SCHEDULER_EVENT_REPLACED = "memory_maintenance_scheduler_replaced";

// The scheduler's own log lines use the same logger name, so one logger setting covers both.
vesk_core::Logger& registry_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.scheduler");
  return *instance;
}

// Stores one scheduler instance and the number of active owners.
struct Registration {
  std::string key;
  // Shared, so a scheduler handed out by a lookup survives the removal of its registration.
  std::shared_ptr<MemoryMaintenanceScheduler> scheduler;
  // Starts at 1 because the call that creates the registration is its first owner.
  int ref_count = 1;
};

struct Registry {
  // Guards everything below it. Held while a new thread starts, never while one is stopped.
  std::mutex lock;
  std::vector<Registration> schedulers;  // in registration order; a handful of keys at most
  // Read only when a scheduler is created: a later change leaves running schedulers as they are.
  // Empty means the default options.
  std::optional<MemoryMaintenanceScheduler::Options> options;
  int exit_hook_registrations = 0;

  // The result points into the vector, so it is valid only under the lock and until the next
  // insertion or removal.
  Registration* find(const std::string& key) {
    auto found = std::find_if(schedulers.begin(), schedulers.end(), [&](const Registration& r) { return r.key == key; });
    return found == schedulers.end() ? nullptr : &*found;
  }
};

// Never destroyed: the exit hook and threads left running may reach it during exit.
Registry& registry() {
  static host::NoDestructor<Registry> instance;
  return *instance;
}

// REQUIRES: the registry's lock is held.
void register_atexit_once_locked(Registry& registry) {
  // The count therefore goes from 0 to 1 and stays there. It is raised after the hook is
  // installed, so an error from the installation leaves it at 0 and the next call tries again.
  if (registry.exit_hook_registrations > 0) return;
  host::at_exit(&_shutdown_all_memory_maintenance_schedulers);
  ++registry.exit_hook_registrations;
}

// A started scheduler, or nothing after logging why the start failed.
// REQUIRES: the registry's lock is held.
std::shared_ptr<MemoryMaintenanceScheduler> start_scheduler(Registry& registry, const std::string& key,
                                                            EnsureMemoryMaintenanceSchedulerArgs& args) {
  // Settings and runner are copied rather than moved, because the caller still reads the settings
  // for its log lines afterwards.
  auto scheduler = std::make_shared<MemoryMaintenanceScheduler>(key, args.settings, args.runner,
                                                                registry.options.value_or(MemoryMaintenanceScheduler::Options{}));
  try {
    scheduler->start();
  } catch (const host::Exception& e) {
    // Other kinds of exception pass through to the caller of the ensure function; no registration
    // or count has changed by then.
    registry_logger().warning("%s scheduler_key=%s error_type=%s", SCHEDULER_EVENT_START_FAILED, key, e.class_name());
    return nullptr;
  }
  return scheduler;
}

}  // namespace

MemoryMaintenanceSchedulerOutcome ensure_memory_maintenance_scheduler(EnsureMemoryMaintenanceSchedulerArgs args) {
  // Both skips return before the lock and the exit hook, and add no owner.
  if (!args.settings.enabled()) {
    registry_logger().debug("%s reason=disabled", SCHEDULER_EVENT_SKIPPED);
    return Outcome::skipped;
  }
  if (!args.scheduler_key || args.scheduler_key->empty()) {
    registry_logger().debug("%s reason=unsupported_client", SCHEDULER_EVENT_SKIPPED);
    return Outcome::skipped;
  }
  const std::string& key = *args.scheduler_key;
  Registry& registry = memory_maintenance::registry();
  // Declared outside the locked block so that the old scheduler outlives the lock and can be
  // stopped without holding it.
  std::shared_ptr<MemoryMaintenanceScheduler> replaced;
  {
    std::lock_guard lock(registry.lock);
    register_atexit_once_locked(registry);  // before any thread can start
    Registration* found = registry.find(key);
    // Being alive is not enough: a thread asked to stop during a long run is alive until that run
    // ends, but will not poll again.
    if (found && found->scheduler->is_alive() && !found->scheduler->stop_requested()) {
      ++found->ref_count;
      registry_logger().debug("%s scheduler_key=%s ref_count=%s", SCHEDULER_EVENT_REUSED, key, found->ref_count);
      registry_logger().debug(
          "memory_maintenance_scheduler_reuse_ignored_input scheduler_key=%s active_settings=%s "
          "incoming_settings=%s active_runner=%s incoming_runner=%s",
          key, found->scheduler->settings().to_string(), args.settings.to_string(),
          _describe_runner(found->scheduler->runner()), _describe_runner(args.runner));
      // Only differing settings raise a warning; a differing runner shows up just in the debug
      // line above.
      if (!(found->scheduler->settings() == args.settings)) {
        // The second manager's settings do nothing while the first's scheduler runs: said where
        // the host looks.
        registry_logger().warning(
            "memory_maintenance_scheduler_settings_ignored scheduler_key=%s active_settings=%s "
            "ignored_settings=%s cause=a scheduler already maintains this store with the first registration's "
            "settings; this registration shares it and its own settings take no effect",
            key, found->scheduler->settings().to_string(), args.settings.to_string());
      }
      return Outcome::reused;
    }
    // Starting under the lock keeps two simultaneous calls for one key from each creating a
    // thread. The table is not touched meanwhile, so the found pointer stays valid.
    std::shared_ptr<MemoryMaintenanceScheduler> started = start_scheduler(registry, key, args);
    // An ended registration stays in the table with its count unchanged, so a later call can try
    // the replacement again.
    if (!started) return Outcome::start_failed;
    if (found) {
      // Its thread ended: sharing it would leave the target without maintenance for good.
      replaced = std::exchange(found->scheduler, std::move(started));
      // Earlier owners stay counted, as each still has its own release to make: a count of 2
      // becomes 3.
      ++found->ref_count;
      registry_logger().warning("%s scheduler_key=%s ref_count=%s", SCHEDULER_EVENT_REPLACED, key, found->ref_count);
    } else {
      registry.schedulers.push_back(Registration{key, std::move(started), 1});
      registry_logger().info("%s scheduler_key=%s ref_count=1", SCHEDULER_EVENT_REGISTERED, key);
      // The host learns when maintenance first runs. A slot passed today beyond the scheduler's
      // grace (set minutes in the past, say) is a week away, which nothing else would say: a
      // warning; any other start is told at info level.
      const host::UtcTime now = registry.options && registry.options->clock ? registry.options->clock->now()
                                                                             : host::system_clock().now();
      const host::LocalDateTime next = args.settings.next_run_at(now);
      const host::LocalTime local_now = host::to_local(now).time;
      // The cast drops the fraction: 1 hour 59 minutes is reported as 1.
      const auto hours_ahead = std::chrono::duration_cast<std::chrono::hours>(next.time - local_now).count();
      const std::optional<host::LocalDateTime> passed = args.settings.scheduled_run_at(now);
      // The same comparison as in the scheduler's due check. A 03:00 slot seen at 03:20 is 20
      // minutes old, beyond the 15-minute grace, and gives the warning; seen at 03:10, or at
      // exactly 03:15, it takes the info branch.
      if (passed && local_now - passed->time > detail::SCHEDULER_MISSED_RUN_GRACE) {
        registry_logger().warning(
            "memory_maintenance_scheduler_slot_passed scheduler_key=%s slot=%s minutes_since=%s next_run_at=%s "
            "hours_ahead=%s cause=this week's slot passed before the scheduler started, so its first run is a "
            "week away",
            key, host::isoformat(*passed),
            std::chrono::duration_cast<std::chrono::minutes>(local_now - passed->time).count(), host::isoformat(next),
            hours_ahead);
      } else {
        registry_logger().info("memory_maintenance_scheduler_started scheduler_key=%s next_run_at=%s hours_ahead=%s",
                               key, host::isoformat(next), hours_ahead);
      }
      return Outcome::registered;
    }
  }
  // Only the replacement branch gets here, since the others return inside the block, so the
  // pointer is not null.
  replaced->stop();  // outside the lock; its thread has ended or been asked to
  return Outcome::reused;
}

// Returns true only for the release that removes the last owner; an unknown key or remaining
// owners give false.
bool release_memory_maintenance_scheduler(ReleaseMemoryMaintenanceSchedulerArgs args) {
  if (!args.scheduler_key || args.scheduler_key->empty()) return false;
  const std::string& key = *args.scheduler_key;
  Registry& registry = memory_maintenance::registry();
  std::shared_ptr<MemoryMaintenanceScheduler> scheduler;
  {
    std::lock_guard lock(registry.lock);
    Registration* found = registry.find(key);
    if (!found) return false;
    // With two owners the first release leaves 1 and returns, and the second reaches 0 and goes on
    // to the removal.
    if (--found->ref_count > 0) {
      registry_logger().debug("%s scheduler_key=%s ref_count=%s", SCHEDULER_EVENT_RELEASED, key, found->ref_count);
      return false;
    }
    scheduler = std::move(found->scheduler);
    // The raw pointer is turned into an index to get the iterator that erase needs; it must not be
    // used after this.
    registry.schedulers.erase(registry.schedulers.begin() + (found - registry.schedulers.data()));
  }
  scheduler->stop();  // outside the lock: it may wait up to 1 s
  // The key belongs to the arguments, not to the erased registration, so it can still be logged.
  registry_logger().debug("%s scheduler_key=%s ref_count=0", SCHEDULER_EVENT_RELEASED, key);
  return true;
}

void _shutdown_all_memory_maintenance_schedulers() {
  Registry& registry = memory_maintenance::registry();
  std::vector<Registration> stopping;
  {
    std::lock_guard lock(registry.lock);
    // Emptying the table in one step means that a later release finds no key and returns false,
    // and a second shutdown has nothing to stop.
    stopping.swap(registry.schedulers);
  }
  // Stopped one after another: with the default timeout of 1 s, three schedulers busy in runs take
  // about 3 s.
  for (Registration& registration : stopping) registration.scheduler->stop();
}

// Takes the lock itself, so it must not be called with the lock held: the mutex is not recursive.
void _register_atexit_once() {
  Registry& registry = memory_maintenance::registry();
  std::lock_guard lock(registry.lock);
  register_atexit_once_locked(registry);
}

namespace detail {

// Passing an empty optional brings back the defaults for schedulers created later.
void set_registry_scheduler_options(std::optional<MemoryMaintenanceScheduler::Options> options) {
  Registry& registry = memory_maintenance::registry();
  std::lock_guard lock(registry.lock);
  registry.options = std::move(options);
}

// Gives null for an unknown key. The scheduler may be stopped by another thread once the lock is
// released, though the object stays valid for the holder.
std::shared_ptr<MemoryMaintenanceScheduler> registered_scheduler(const std::string& key) {
  Registry& registry = memory_maintenance::registry();
  std::lock_guard lock(registry.lock);
  Registration* found = registry.find(key);
  return found ? found->scheduler : nullptr;
}

int exit_hook_registrations() {
  Registry& registry = memory_maintenance::registry();
  std::lock_guard lock(registry.lock);
  return registry.exit_hook_registrations;
}

}  // namespace detail
}  // namespace vesk_memory::memory_maintenance
