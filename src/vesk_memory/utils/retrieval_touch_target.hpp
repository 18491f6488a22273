// RetrievalTouchTarget: what the retrieval-time batcher writes its touches to, the operations
// it needs of a memory client. clients::BaseMemoryClient is one (with a default that writes
// nothing), so a memory client is handed to the batcher as it is.
//
//   std::shared_ptr<RetrievalTouchTarget> target = memory_client;
//   co_await target->touch_retrieved_at({"m1", "m2"}, "2025-06-01T10:00:00.000Z");
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/task.hpp"

namespace vesk_memory::utils {

// Writes retrieval times on the calling thread, whichever it is, without an event loop.
using RetrievalTouchWriter =
    std::function<void(const std::vector<std::string>& memory_ids, const std::string& retrieved_at)>;

class RetrievalTouchTarget {
 public:
  virtual ~RetrievalTouchTarget() = default;

  // Records the latest successful retrieval (`retrieved_at`, canonical UTC ISO-8601) of the
  // rows `memory_ids`.
  virtual host::Task<void> touch_retrieved_at(std::vector<std::string> memory_ids,
                                              std::string retrieved_at) = 0;

  // A writer of the same record that needs no event loop, over the store as it stands now, so
  // the times are written while the caller's loop does not run; empty (the default) when the
  // target writes on its loop alone. Asked on the target's loop.
  virtual RetrievalTouchWriter retrieval_touch_writer() { return {}; }
};

}  // namespace vesk_memory::utils
