// OpenAIEmbedding: the engine's "openai" embedder, over the OpenAI-compatible embedding
// invoker of vesk_inference.
//
//   mem0::OpenAIEmbedding embedder(mem0::BaseEmbedderConfig::from_kwargs(kwargs));
//   std::vector<float> v = embedder.embed("likes tea", "add");
//
// Settings: "model" (default "text-embedding-3-small"), "embedding_dims" (sent as the request's
// "dimensions" when set), "api_key" (default OPENAI_API_KEY), "openai_base_url" (default
// OPENAI_BASE_URL, else the public API), read when the embedder is built.
// Each call is one embeddings request run on the engine's provider loop; the invoker's errors
// pass unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mem0/embeddings/base.hpp"

namespace vesk_inference {
class OpenAIEMInvoker;
}

namespace mem0 {

class OpenAIEmbedding : public EmbeddingBase {
 public:
  inline static const std::string DEFAULT_MODEL = "text-embedding-3-small";

  explicit OpenAIEmbedding(std::shared_ptr<BaseEmbedderConfig> config);
  ~OpenAIEmbedding() override;

  std::string type_name() const override { return "OpenAIEmbedding"; }
  std::vector<float> embed(const std::string& text,
                           const std::optional<std::string>& memory_action = std::nullopt) override;
  // The model called (the default one when none is configured) and its base URL's identity.
  std::string model_name() const override;
  std::string endpoint() const override;

 private:
  const std::shared_ptr<vesk_inference::OpenAIEMInvoker> _invoker;
};

}  // namespace mem0
