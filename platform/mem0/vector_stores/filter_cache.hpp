// FilterCache: the compiled filters a store read with lately, so that the searches of one
// owner, which repeat one filter, compile it once.
//
//   mem0::FilterCache cache;
//   std::shared_ptr<const mem0::Filter> filter = cache.compiled(args.filters);
//
// A filter is reused only for a mapping written exactly the same way: the same keys in the same
// order and values of the same kinds (1 and 1.0 differ: a contains operand reads them apart).
// Raises what Filter::compile raises, and keeps nothing then.
// NOTE: thread-safe; the filters handed out are immutable and outlive the cache as needed.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

#include "host/json.hpp"
#include "mem0/vector_stores/filters.hpp"

namespace mem0 {

class FilterCache {
 public:
  std::shared_ptr<const Filter> compiled(const host::Json& filters);

 private:
  struct Entry {
    host::Json source;
    std::shared_ptr<const Filter> filter;  // null while the entry is unused
  };
  // A filter larger than this is compiled each time: comparing it would cost about as much.
  static constexpr std::size_t MAX_CACHED_NODES = 64;

  std::mutex _mutex;
  std::array<Entry, 8> _entries;  // guarded by _mutex
  std::size_t _next = 0;          // the entry replaced next, oldest first; guarded by _mutex
};

}  // namespace mem0
