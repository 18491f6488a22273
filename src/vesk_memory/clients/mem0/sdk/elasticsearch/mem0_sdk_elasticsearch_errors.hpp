// The error of an Elasticsearch memory index changed under a running store, apart from the
// store's header so the clients' failure policy can name it.
#pragma once

#include <string>

#include "host/errors.hpp"

namespace vesk_memory::clients {

// The memory index a store took is gone, or the collection name (or the taken-index alias) now
// names an index without the store's layout or embedder record: nothing was read or written
// there, unless the message names a write that reached it. The message names the collection,
// the index and what to do. A memory client's operation raises it as MemoryOperationError with
// the same message, never answering its fallback.
class MemoryIndexChangedError : public virtual host::RuntimeError {
 public:
  using host::RuntimeError::RuntimeError;
  std::string class_name() const override { return "MemoryIndexChangedError"; }
};

}  // namespace vesk_memory::clients
