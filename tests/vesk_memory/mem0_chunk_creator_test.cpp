/*
 * Checks how memory records turn into the rows that report a deletion, and how a single record is
 * written as JSON. Records go in as plain values and the results are compared whole, so no client
 * or provider is needed.
 */
#include "vesk_memory/clients/mem0/core/mem0_chunk_creator.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vesk_memory/clients/mem0/core/memory_record.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using vesk_core::Chunk;

const Json DELETED_METADATA = Json::parse(R"({"message": "Memory deleted successfully", "event": "DELETE"})");

TEST(Mem0ChunkCreator, OneDeleteRowPerRecordInInputOrder) {
  const std::vector<MemoryRecord> records = {
      {.memory_id = "m1", .content = "c", .metadata = {{"user_id", "u"}}},
      {.memory_id = std::nullopt, .content = "d"},
      {.memory_id = "m3", .content = std::nullopt},
      {.memory_id = "m1", .content = "c"},  // a duplicate is reported again, not skipped
  };

  const std::vector<Chunk> rows = Mem0ChunkCreator().create_deleted_chunks(records);

  // A missing id becomes an empty string, while missing content stays missing. The first record's
  // own metadata (user_id) doesn't reach its row: every row carries the same fixed deletion
  // metadata.
  const std::vector<Chunk> expected = {
      {.id = "m1", .content = "c", .metadata = DELETED_METADATA, .score = std::nullopt},
      {.id = "", .content = "d", .metadata = DELETED_METADATA, .score = std::nullopt},
      {.id = "m3", .content = std::nullopt, .metadata = DELETED_METADATA, .score = std::nullopt},
      {.id = "m1", .content = "c", .metadata = DELETED_METADATA, .score = std::nullopt},
  };
  EXPECT_EQ(rows, expected);  // metadata compared in order: "message" first, then "event"
}

TEST(Mem0ChunkCreator, NoRecordsGiveNoRows) {
  EXPECT_TRUE(Mem0ChunkCreator().create_deleted_chunks({}).empty());
}

TEST(MemoryRecord, JsonFormKeepsTheFieldOrderAndWritesMissingValuesAsNull) {
  const MemoryRecord record{.memory_id = std::nullopt, .content = "likes tea", .metadata = {{"a", 1}}};
  EXPECT_EQ(record.to_json().dump(), R"({"memory_id":null,"content":"likes tea","metadata":{"a":1}})");
  // A default record still writes all three keys, with metadata as an empty object and not null.
  EXPECT_EQ(MemoryRecord{}.to_json().dump(), R"({"memory_id":null,"content":null,"metadata":{}})");
}

}  // namespace
}  // namespace vesk_memory::clients
