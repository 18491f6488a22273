// The source id under which a memory row owns its graph records, and back.
//
//   memory_row_source_id("m1")                    // "kg-memory-row:m1"
//   memory_id_of_row_source("kg-memory-row:m1")   // "m1"; nothing for any other source
//   owner_collection_key("kg-memory-row:m1")      // the record property naming m1's collection
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk_memory/knowledge/constants.hpp"

namespace vesk_memory::knowledge {

inline std::string memory_row_source_id(std::string_view memory_id) {
  std::string source_id(KG_MEMORY_ROW_SOURCE_PREFIX);
  source_id += ':';
  source_id += memory_id;
  return source_id;
}

inline std::optional<std::string> memory_id_of_row_source(std::string_view source_id) {
  if (!source_id.starts_with(KG_MEMORY_ROW_SOURCE_PREFIX)) return std::nullopt;
  source_id.remove_prefix(KG_MEMORY_ROW_SOURCE_PREFIX.size());
  if (!source_id.starts_with(':') || source_id.size() == 1) return std::nullopt;
  return std::string(source_id.substr(1));
}

// The graph record property that names the memory collection an owner's memory lives in: one
// per owner, so collections sharing one graph store each know which owners are theirs to read.
inline std::string owner_collection_key(std::string_view source_id) {
  std::string key(KG_OWNER_COLLECTION_KEY_PREFIX);
  key += source_id;
  return key;
}

}  // namespace vesk_memory::knowledge
