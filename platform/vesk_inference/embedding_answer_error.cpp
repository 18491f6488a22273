/*
 * Throws the wrong-count error with a second wording as its library cause, both built from the
 * same two counts so they cannot disagree.
 */
#include "vesk_inference/embedding_answer_error.hpp"

#include "host/library_cause.hpp"

namespace vesk_inference {

void raise_vector_count(std::size_t asked, std::size_t answered) {
  throw host::with_library_cause(
      EmbeddingAnswerError("Expected " + std::to_string(asked) + " embeddings, got " + std::to_string(answered)),
      "the embedder answered " + std::to_string(answered) + " vectors for " + std::to_string(asked) + " inputs");
}

}  // namespace vesk_inference
