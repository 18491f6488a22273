// What the maintenance store factory needs of an embedded "memory" store section: its scheduler
// key and a scanner for one run.
//
//   if (is_embedded_memory_provider(section)) {
//     auto key = build_embedded_store_scheduler_key(section, in_memory);
//     auto scanner = build_embedded_maintenance_scanner(section, in_memory);
//   }
//
// A store file is told by its identity (device and inode), never by the spelling of its path,
// so every name that reaches one file gives one key; a file not made yet is told by its folder's
// identity and its name, and one whose folder is not made either by its absolute path. A store kept in memory alone has no file: it is the manager's own
// store object, handed over as an EmbeddedInMemoryStore, and its key names that instance.
// NOTE: thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/value.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"

namespace vesk_memory::memory_maintenance {

// The manager's own "memory" store when it is kept in memory alone.
struct EmbeddedInMemoryStore {
  // Unique within the process for the manager's client: the key of its scheduler.
  std::uint64_t instance = 0;
  // The store every engine of the manager's client writes, or null while none has made it.
  std::function<std::shared_ptr<mem0::MemoryVectorStore>()> store;
};

// True for a section whose "provider" text reads "memory" (trimmed, any case).
bool is_embedded_memory_provider(const host::Value& section);

// The section's store file ("~" expanded), or nothing for a store kept in memory alone.
std::optional<std::string> embedded_store_file(const host::Value& section);

// Whether a run can maintain the section's store: a store file, or a store in memory whose
// instance was handed over.
bool supports_embedded_store(const host::Value& section, const EmbeddedInMemoryStore* in_memory);

// "memory-maintenance:" + the SHA-256 of the store's identity and collection. Nothing when the
// store is in memory and no instance was handed over. Never raises for a path: the store makes
// its file and folders at its first write, so a path that names nothing yet still gets a key.
std::optional<std::string> build_embedded_store_scheduler_key(const host::Value& section,
                                                              const EmbeddedInMemoryStore* in_memory);

// The scanner of one run: over the live store (a file already open in this process is shared,
// never opened twice), or an EmbeddedStoreOutOfReach when the store is not made yet or another
// process holds its file. Errors of opening the file pass unchanged.
std::shared_ptr<BaseMemoryMaintenanceStoreScanner> build_embedded_maintenance_scanner(
    const host::Value& section, const EmbeddedInMemoryStore* in_memory);

}  // namespace vesk_memory::memory_maintenance
