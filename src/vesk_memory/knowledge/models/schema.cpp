#include "vesk_memory/knowledge/models/schema.hpp"

#include <utility>

namespace vesk_memory::knowledge {

vesk_core::Chunk KnowledgeFact::to_chunk() const {
  host::Json row_metadata = metadata.is_object() ? metadata : host::Json::object();
  row_metadata[std::string(KG_SOURCE_KIND_METADATA_KEY)] = source;
  row_metadata[std::string(KG_FACT_ID_METADATA_KEY)] = fact_id;
  row_metadata[std::string(KG_ENTITIES_METADATA_KEY)] = entities;
  row_metadata[std::string(KG_RELATIONS_METADATA_KEY)] = relations;
  row_metadata[std::string(KG_PATH_METADATA_KEY)] = path;
  return {.id = fact_id, .content = text, .metadata = std::move(row_metadata), .score = score};
}

}  // namespace vesk_memory::knowledge
