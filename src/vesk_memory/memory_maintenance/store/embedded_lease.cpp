/*
 * Lets one maintenance run at a time work on an embedded store within this process, through a
 * process-wide set of lease keys. The factory fixes a lease's key when it makes the lease;
 * acquiring inserts the key into the set, and giving up erases it. Paths that need both locks take
 * the lease's own mutex first and the registry's second, and a new path must keep that order or
 * two calls could deadlock.
 */
#include "vesk_memory/memory_maintenance/store/embedded_lease.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "host/errors.hpp"
#include "host/file_identity.hpp"
#include "host/no_destructor.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

// The stores of this process with a maintenance run under way, by lease key.
struct HeldEmbeddedLeases {
  std::mutex mutex;
  std::set<std::string> keys;  // guarded by mutex
};

HeldEmbeddedLeases& held_embedded_leases() {
  static host::NoDestructor<HeldEmbeddedLeases> held;
  return *held;
}

// Only stat, never open: a descriptor of the store file closed by this process would drop the
// record locks SQLite holds on it.
std::string embedded_lease_key(const mem0::MemoryVectorStore& store) {
  const std::string path = store.store_file();
  // Two live stores never share an address, so each store without a file gets its own key, and the
  // prefix keeps it apart from file keys.
  if (path.empty()) return "memory:" + std::to_string(reinterpret_cast<std::uintptr_t>(&store));
  const std::optional<host::FileIdentity> identity = host::file_identity(path);
  if (!identity) {
    throw host::OSError("cannot tell the identity of the store file " + path + ": " + std::strerror(errno));
  }
  return "file:" + std::to_string(identity->device) + ":" + std::to_string(identity->inode);
}

class EmbeddedMaintenanceLease final : public MemoryMaintenanceLease {
 public:
  explicit EmbeddedMaintenanceLease(std::string key) : _key(std::move(key)) {}
  ~EmbeddedMaintenanceLease() override { _give_up(); }

  host::Task<bool> acquire() override {
    std::lock_guard lock(_mutex);
    // A lease that already holds its key must skip the insert, which would report false for its
    // own key and lose the hold. A key held by another lease makes the answer false at once,
    // without waiting.
    if (!_held) {
      HeldEmbeddedLeases& held = held_embedded_leases();
      std::lock_guard registry(held.mutex);
      _held = held.keys.insert(_key).second;
    }
    co_return _held;
  }

  host::Task<bool> renew() override {
    std::lock_guard lock(_mutex);
    co_return _held;
  }

  host::Task<void> release() override {
    _give_up();
    co_return;
  }

 private:
  void _give_up() noexcept {
    std::lock_guard lock(_mutex);
    // Only the holder erases: a refused lease carries the same key, and erasing it would free the
    // store under the run that holds it. This also lets the destructor follow a release without
    // effect.
    if (!_held) return;
    HeldEmbeddedLeases& held = held_embedded_leases();
    std::lock_guard registry(held.mutex);
    held.keys.erase(_key);
    _held = false;
  }

  const std::string _key;
  std::mutex _mutex;
  bool _held = false;  // guarded by _mutex
};

}  // namespace

std::shared_ptr<MemoryMaintenanceLease> make_embedded_maintenance_lease(
    const std::shared_ptr<mem0::MemoryVectorStore>& store) {
  if (!store) throw host::ValueError("the embedded maintenance lease needs a store");
  return std::make_shared<EmbeddedMaintenanceLease>(embedded_lease_key(*store));
}

}  // namespace vesk_memory::memory_maintenance
