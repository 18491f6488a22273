// The process-wide graph write sections of memories: a memory's contribution is written,
// rebuilt or detached only inside its memory's section, so a delete's graph clean-up and a
// write of the same memory's contribution never interleave, whichever orchestrator (manager)
// runs them.
//
//   host::KeyedLock::Guard section = co_await graph_write_sections().acquire({memory_id});
//   ... write the contribution, then check the memory still exists ...
//
// Do not include directly outside knowledge/orchestration.
#pragma once

#include "host/keyed_lock.hpp"

namespace vesk_memory::knowledge {

host::KeyedLock& graph_write_sections();

}  // namespace vesk_memory::knowledge
