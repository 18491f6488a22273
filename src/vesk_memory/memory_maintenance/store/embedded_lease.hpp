// The maintenance lease of the embedded "memory" store: one run per store at a time.
//
//   auto lease = make_embedded_maintenance_lease(store);
//   if (co_await lease->acquire()) { ...; co_await lease->release(); }
//
// A store file is held by one process at a time already (the store's own lock on the file), so
// a run in another process cannot even open it; within the process every opener shares one
// store, and the lease keeps one run per file, told by its device and inode (a link, a relative
// path or a renamed folder reach the same lease). A store in memory has a lease per store object.
// A lease given up, or dropped without release, frees its key.
// NOTE: thread-safe.
#pragma once

#include <memory>

#include "mem0/vector_stores/memory.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"

namespace vesk_memory::memory_maintenance {

// Raises host::OSError when the store's file cannot be found to tell its identity.
std::shared_ptr<MemoryMaintenanceLease> make_embedded_maintenance_lease(
    const std::shared_ptr<mem0::MemoryVectorStore>& store);

}  // namespace vesk_memory::memory_maintenance
