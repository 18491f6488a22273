/*
 * Turns deleted memory records into result rows that share one fixed message and event, so only
 * the id and content tell the rows apart.
 */
#include "vesk_memory/clients/mem0/core/mem0_chunk_creator.hpp"

#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients {

std::vector<vesk_core::Chunk> Mem0ChunkCreator::create_deleted_chunks(
    const std::vector<MemoryRecord>& filtered_memories) const {
  std::vector<vesk_core::Chunk> rows;
  rows.reserve(filtered_memories.size());
  for (const MemoryRecord& record : filtered_memories) {
    // Every row gets a metadata mapping of its own: callers may edit one row's metadata.
    host::Json metadata = host::Json::object();
    metadata["message"] = "Memory deleted successfully";
    metadata["event"] = str(MemoryOperationType::DELETE);
    // Id and content are copied because the input is const; the metadata can be moved since each
    // pass builds a new one.
    rows.push_back(vesk_core::Chunk{.id = record.memory_id.value_or(std::string()),
                                    .content = record.content,
                                    .metadata = std::move(metadata),
                                    .score = std::nullopt});
  }
  return rows;
}

}  // namespace vesk_memory::clients
