#include "mem0/embeddings/base.hpp"

#include <utility>

namespace mem0 {

EmbeddingBase::EmbeddingBase(std::shared_ptr<BaseEmbedderConfig> config)
    : _config(config ? std::move(config) : std::make_shared<BaseEmbedderConfig>()) {}

}  // namespace mem0
