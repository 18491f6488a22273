// RetrievalTouchTarget: what the retrieval-time batcher writes its touches to, the one operation
// it needs of a memory client. clients::BaseMemoryClient is one (with a default that writes
// nothing), so a memory client is handed to the batcher as it is.
//
//   std::shared_ptr<RetrievalTouchTarget> target = memory_client;
//   co_await target->touch_retrieved_at({"m1", "m2"}, "2025-06-01T10:00:00.000Z");
#pragma once

#include <string>
#include <vector>

#include "host/task.hpp"

namespace vesk_memory::utils {

class RetrievalTouchTarget {
 public:
  virtual ~RetrievalTouchTarget() = default;

  // Records the latest successful retrieval (`retrieved_at`, canonical UTC ISO-8601) of the
  // rows `memory_ids`.
  virtual host::Task<void> touch_retrieved_at(std::vector<std::string> memory_ids,
                                              std::string retrieved_at) = 0;
};

}  // namespace vesk_memory::utils
