#include "vesk_memory/knowledge/orchestration/graph_write_sections.hpp"

#include "host/no_destructor.hpp"

namespace vesk_memory::knowledge {

host::KeyedLock& graph_write_sections() {
  // Never destroyed: a write may still release its section during exit.
  static host::NoDestructor<host::KeyedLock> lock;
  return *lock;
}

}  // namespace vesk_memory::knowledge
