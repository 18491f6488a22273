#include "vesk_memory/clients/mem0/core/mem0_service_writes.hpp"

#include "host/no_destructor.hpp"

namespace vesk_memory::clients {

host::KeyedLock& mem0_service_write_lock() {
  // Never destroyed: a client's write may still release its section during exit.
  static host::NoDestructor<host::KeyedLock> lock;
  return *lock;
}

std::string mem0_service_write_key(const std::string& endpoint, const std::string& memory_id) {
  // The endpoint cannot hold a newline, so no two pairs make the same key.
  return endpoint + "\n" + memory_id;
}

}  // namespace vesk_memory::clients
