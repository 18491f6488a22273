#include "vesk_memory/memory_maintenance/store/embedded_first_deletes.hpp"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "host/no_destructor.hpp"
#include "host/time.hpp"
#include "vesk_core/logging.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

struct AnnouncedStores {
  std::mutex mutex;
  std::set<std::string> keys;  // guarded by mutex
};

AnnouncedStores& announced_stores() {
  static host::NoDestructor<AnnouncedStores> instance;
  return *instance;
}

vesk_core::Logger& first_deletes_logger() {
  static const auto instance =
      vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.embedded_store");
  return *instance;
}

}  // namespace

void announce_first_memory_deletes(const mem0::MemoryVectorStore& store, std::size_t count, host::UtcTime cutoff) {
  const bool in_file = store.kept_in_file();
  // A file by its path (every opener in the process shares one store of it); a store in memory
  // by its object, which lives as long as its memories.
  const std::string key = in_file ? "file:" + store.store_file()
                                  : "memory:" + std::to_string(reinterpret_cast<std::uintptr_t>(&store));
  {
    AnnouncedStores& announced = announced_stores();
    std::lock_guard lock(announced.mutex);
    if (!announced.keys.insert(key).second) return;
  }
  first_deletes_logger().warning(
      "memory_retention_expires_memories store=%s count=%s cutoff=%s cause=retention deletes this store's memories "
      "neither retrieved nor written since the cutoff, not only history rows as an earlier version's "
      "retention_enabled did; important memories are kept (docs/upgrading.md)",
      in_file ? store.store_file() : std::string("in memory"), count, host::format_iso_z(cutoff, 3));
}

}  // namespace vesk_memory::memory_maintenance
