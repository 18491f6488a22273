// EmbeddingBase: the engine's embedders. The engine calls embed synchronously, from a worker
// thread, once per text.
//
//   std::vector<float> v = embedder->embed("likes tea", "add");
//
// `memory_action` says why the text is embedded: "add", "search" or "update".
// NOTE: the engine may call embed from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/value.hpp"
#include "mem0/configs/embeddings.hpp"

namespace mem0 {

class EmbeddingBase : public host::Object {
 public:
  // A null configuration becomes a default BaseEmbedderConfig.
  explicit EmbeddingBase(std::shared_ptr<BaseEmbedderConfig> config);

  virtual std::vector<float> embed(const std::string& text,
                                   const std::optional<std::string>& memory_action = std::nullopt) = 0;

  const std::shared_ptr<BaseEmbedderConfig>& config() const noexcept { return _config; }

 private:
  const std::shared_ptr<BaseEmbedderConfig> _config;
};

}  // namespace mem0
