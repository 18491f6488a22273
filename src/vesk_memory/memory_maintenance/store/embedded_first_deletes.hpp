// The line that names what retention now does on the embedded "memory" store, logged once per
// store in the process, before the first retention delete of its memories: a host that had
// `retention_enabled` on with an earlier version, which trimmed the history file alone, learns
// at the default level that memories are now expired too. A store file does not tell which
// version wrote it, so every store gets the line at its first deleting run of the process.
//
//   announce_first_memory_deletes(*store, stale.size(), cutoff);   // before the deletes
//
// The WARNING "memory_retention_expires_memories store=<file, or "in memory"> count=<n>
// cutoff=<ISO time> cause=..." on the "vesk_memory.memory_maintenance.embedded_store" logger.
// NOTE: thread-safe.
#pragma once

#include <cstddef>

#include "host/clock.hpp"
#include "mem0/vector_stores/memory.hpp"

namespace vesk_memory::memory_maintenance {

// Logs the line when `store` has not had it in this process; `count` memories are about to go.
void announce_first_memory_deletes(const mem0::MemoryVectorStore& store, std::size_t count, host::UtcTime cutoff);

}  // namespace vesk_memory::memory_maintenance
