// EmbeddingAnswerError: an embedder's answer that cannot be used (another number of vectors
// than texts, a vector of another width, not finite or all zeros). The embedder's fault, not
// the store's nor the caller's: whoever reports it names no store.
//
//   throw host::with_library_cause(EmbeddingAnswerError("Expected 2 embeddings, got 1"),
//                                  "the embedder answered 1 vectors for 2 inputs");
#pragma once

#include <string>

#include "host/errors.hpp"

namespace vesk_inference {

class EmbeddingAnswerError : public virtual host::ValueError {
 public:
  explicit EmbeddingAnswerError(const std::string& message) { set_message(message); }
  std::string class_name() const override { return "EmbeddingAnswerError"; }
  std::string module_name() const override { return "vesk_inference.embedding_answer_error"; }
};

}  // namespace vesk_inference
