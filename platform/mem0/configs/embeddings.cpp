/*
 * Builds the embedding settings from keyword arguments. The fields are taken from the reader
 * before finish() closes the reading, so a derived configuration must take its own fields before
 * it calls finish().
 */
#include "mem0/configs/embeddings.hpp"

#include "mem0/utils/kwargs.hpp"

namespace mem0 {

std::shared_ptr<BaseEmbedderConfig> BaseEmbedderConfig::from_kwargs(const host::Value::Map& kwargs) {
  auto config = std::make_shared<BaseEmbedderConfig>();
  KwargsReader reader("BaseEmbedderConfig", kwargs);
  config->read_standard_fields(reader);
  reader.finish();
  return config;
}

void BaseEmbedderConfig::read_standard_fields(KwargsReader& reader) {
  model = reader.text("model");
  api_key = reader.text("api_key");
  embedding_dims = reader.integer("embedding_dims");
  openai_base_url = reader.text("openai_base_url");
}

}  // namespace mem0
