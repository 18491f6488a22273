// Mem0ChunkCreator: the result rows that report deleted memories.
//
//   Mem0ChunkCreator creator;
//   std::vector<vesk_core::Chunk> rows = creator.create_deleted_chunks(records);
//
// Stateless; one instance may serve any number of threads at once.
#pragma once

#include <vector>

#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/mem0/core/memory_record.hpp"

namespace vesk_memory::clients {

class Mem0ChunkCreator {
 public:
  Mem0ChunkCreator() = default;

  // One row per record, in input order, duplicates included: id the record's memory_id (the
  // empty string when it has none), content the record's content (null when it has none),
  // metadata {"message": "Memory deleted successfully", "event": "DELETE"}, a null score.
  // The records' metadata is not read. Never throws for any record.
  std::vector<vesk_core::Chunk> create_deleted_chunks(
      const std::vector<MemoryRecord>& filtered_memories) const;
};

}  // namespace vesk_memory::clients
