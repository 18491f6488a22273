#include "vesk_memory/knowledge/models/schema.hpp"

#include <utility>

namespace vesk_memory::knowledge {

vesk_core::Chunk KnowledgeFact::to_chunk() const& { return KnowledgeFact(*this).to_chunk(); }

vesk_core::Chunk KnowledgeFact::to_chunk() && {
  host::Json row_metadata = metadata.is_object() ? std::move(metadata) : host::Json::object();
  row_metadata[std::string(KG_SOURCE_KIND_METADATA_KEY)] = std::move(source);
  row_metadata[std::string(KG_FACT_ID_METADATA_KEY)] = fact_id;
  row_metadata[std::string(KG_ENTITIES_METADATA_KEY)] = std::move(entities);
  row_metadata[std::string(KG_RELATIONS_METADATA_KEY)] = std::move(relations);
  row_metadata[std::string(KG_PATH_METADATA_KEY)] = std::move(path);
  return {.id = std::move(fact_id), .content = std::move(text), .metadata = std::move(row_metadata), .score = score};
}

}  // namespace vesk_memory::knowledge
