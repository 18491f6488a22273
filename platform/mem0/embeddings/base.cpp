/*
 * Gives embedders their defaults and runs one embedding by whichever way the embedder offers. Both
 * ways end in the same check, so a vector reaches the caller only after passing it.
 */
#include "mem0/embeddings/base.hpp"

#include <utility>

#include "host/async.hpp"
#include "mem0/embeddings/vector_check.hpp"

namespace mem0 {

// Because null is replaced here and the pointer is const, model_name() can dereference it without
// a check.
EmbeddingBase::EmbeddingBase(std::shared_ptr<BaseEmbedderConfig> config)
    : _config(config ? std::move(config) : std::make_shared<BaseEmbedderConfig>()) {}

std::string EmbeddingBase::model_name() const { return _config->model.value_or(""); }

std::optional<host::Task<std::vector<float>>> EmbeddingBase::embed_on_loop(std::string,
                                                                           std::optional<std::string>) {
  return std::nullopt;
}

host::Task<std::vector<float>> embed_text(std::shared_ptr<EmbeddingBase> embedder, std::string text,
                                          std::optional<std::string> memory_action, std::optional<std::size_t> width) {
  std::vector<float> vector;
  // Passes copies, so the text and the action are still intact for the worker-thread branch to
  // move from when the answer is nothing.
  if (auto on_loop = embedder->embed_on_loop(text, memory_action)) {
    vector = co_await std::move(*on_loop);
  } else {
    // The job holds the embedder: a cancelled caller returns while the call runs on.
    auto job = [embedder, text = std::move(text), memory_action = std::move(memory_action)] {
      return embedder->embed(text, memory_action);
    };
    vector = co_await host::to_thread(std::move(job));
  }
  check_embedding(vector, width);
  co_return vector;
}

}  // namespace mem0
