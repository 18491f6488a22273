// EmbeddingAnswerError: an embedder's answer that cannot be used (another number of vectors
// than texts, a vector of another width, not finite or all zeros). The embedder's fault, not
// the store's nor the caller's: whoever reports it names no store.
//
//   if (vectors.size() != texts.size()) raise_vector_count(texts.size(), vectors.size());
#pragma once

#include <cstddef>
#include <string>

#include "host/errors.hpp"

namespace vesk_inference {

class EmbeddingAnswerError : public virtual host::ValueError {
 public:
  explicit EmbeddingAnswerError(const std::string& message) { set_message(message); }
  std::string class_name() const override { return "EmbeddingAnswerError"; }
  std::string module_name() const override { return "vesk_inference.embedding_answer_error"; }
};

// Throws the error of an answer of `answered` vectors for `asked` texts: EmbeddingAnswerError
// "Expected 2 embeddings, got 1", its library cause "the embedder answered 1 vectors for 2
// inputs". Every invoker reports a wrong count through it, so every road says it alike.
[[noreturn]] void raise_vector_count(std::size_t asked, std::size_t answered);

}  // namespace vesk_inference
