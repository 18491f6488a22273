// The process-wide write sections of memories kept by a memory service: a service replaces a
// memory's metadata whole on an update, so two updates of one memory that each read, merge and
// write back would lose one another's keys. Every client of the process over the same service
// takes its turn per memory (the keyed lock the engine road uses for its own rows).
//
//   host::KeyedLock::Guard section =
//       co_await mem0_service_write_lock().acquire({mem0_service_write_key(endpoint, id)});
//   ... read the memory, merge, write it back ...
//
// NOTE: one process only: another process writing the same memory is not held back.
#pragma once

#include <string>

#include "host/keyed_lock.hpp"

namespace vesk_memory::clients {

host::KeyedLock& mem0_service_write_lock();

// The key of `memory_id` of the service at `endpoint` (the client's endpoint text).
std::string mem0_service_write_key(const std::string& endpoint, const std::string& memory_id);

}  // namespace vesk_memory::clients
