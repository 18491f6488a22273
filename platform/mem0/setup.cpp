/*
 * Keeps a run counter and a user id as process-wide state: the counter is a relaxed atomic, while
 * the id sits behind one mutex that its reader and its writer both take.
 */
#include "mem0/setup.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace mem0 {

namespace {

std::atomic<int> setup_runs{0};

std::mutex& user_id_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& user_id_slot() {
  static std::optional<std::string> user_id;  // guarded by user_id_mutex()
  return user_id;
}

}  // namespace

void setup_config() { setup_runs.fetch_add(1, std::memory_order_relaxed); }

// A direct setup_config() call leaves the once flag untouched, so the run count can exceed one.
void ensure_setup() {
  static std::once_flag once;
  std::call_once(once, [] { setup_config(); });
}

int setup_config_runs() noexcept { return setup_runs.load(std::memory_order_relaxed); }

std::optional<std::string> get_user_id() {
  std::lock_guard lock(user_id_mutex());
  return user_id_slot();
}

std::optional<std::string> set_user_id(std::optional<std::string> user_id) {
  std::lock_guard lock(user_id_mutex());
  // Swapping under the lock gives each of two concurrent setters exactly the value it displaced.
  return std::exchange(user_id_slot(), std::move(user_id));
}

}  // namespace mem0
