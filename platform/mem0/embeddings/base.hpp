// EmbeddingBase: the engine's embedders. The engine calls embed synchronously, from a worker
// thread, once per text; an embedder whose work never blocks a loop (local computation of
// microseconds, or a call that waits on another loop) offers embed_on_loop() instead, which the
// engine awaits on the caller's loop (see embed_text()).
//
//   std::vector<float> v = embedder->embed("likes tea", "add");
//   std::vector<float> w = co_await mem0::embed_text(embedder, "likes tea", "search", 384);
//
// `memory_action` says why the text is embedded: "add", "search" or "update".
// NOTE: the engine may call embed from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "host/value.hpp"
#include "mem0/configs/embeddings.hpp"

namespace mem0 {

class EmbeddingBase : public host::Object {
 public:
  // A null configuration becomes a default BaseEmbedderConfig.
  explicit EmbeddingBase(std::shared_ptr<BaseEmbedderConfig> config);

  virtual std::vector<float> embed(const std::string& text,
                                   const std::optional<std::string>& memory_action = std::nullopt) = 0;

  // The task that embeds `text` on the awaiting loop, for an embedder whose work never blocks
  // that loop (microseconds of computation, or a wait on another loop); nothing (the default)
  // when embed() must run on a worker thread. REQUIRES: the embedder outlives the task.
  virtual std::optional<host::Task<std::vector<float>>> embed_on_loop(std::string text,
                                                                      std::optional<std::string> memory_action);

  const std::shared_ptr<BaseEmbedderConfig>& config() const noexcept { return _config; }

  // Who computes the vectors, as a store records it (vector_stores/embedder_record.hpp): the
  // model (by default the configured one, "" when none is) and the endpoint it is called at
  // (vesk_inference::endpoint_identity; "" for a model computed in this process, the default).
  virtual std::string model_name() const;
  virtual std::string endpoint() const { return ""; }

 private:
  const std::shared_ptr<BaseEmbedderConfig> _config;
};

// The embedding of `text`: on the caller's loop when the embedder offers embed_on_loop(), else
// embed() on a worker thread. Errors are the embedder's, and check_embedding's
// (embeddings/vector_check.hpp) for an answer of another `width` than configured (none: any
// width), a value that is not finite, or all zeros: every embedding the engine uses comes
// through here.
host::Task<std::vector<float>> embed_text(std::shared_ptr<EmbeddingBase> embedder, std::string text,
                                          std::optional<std::string> memory_action, std::optional<std::size_t> width);

}  // namespace mem0
