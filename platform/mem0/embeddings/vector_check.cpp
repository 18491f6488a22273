/*
 * Refuses an embedding by throwing on the first fault found, so a normal return means the vector
 * passed. Width is tested first, then emptiness, then the elements in order.
 */
#include "mem0/embeddings/vector_check.hpp"

#include <cmath>
#include <string>

#include "host/library_cause.hpp"
#include "vesk_inference/embedding_answer_error.hpp"

namespace mem0 {
namespace {

[[noreturn]] void refuse_embedding(const std::string& fault) {
  throw host::in_own_words(vesk_inference::EmbeddingAnswerError("the embedder answered " + fault));
}

std::string non_finite_name(float value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-Infinity" : "Infinity";
}

}  // namespace

void check_embedding(const std::vector<float>& vector, std::optional<std::size_t> width) {
  // With a width of 8, an empty vector is reported here as 0 dimensions; the empty test below
  // matters when no width is set.
  if (width && vector.size() != *width) {
    refuse_embedding("a vector of " + std::to_string(vector.size()) + " dimensions; " + std::to_string(*width) +
                     " are configured");
  }
  if (vector.empty()) refuse_embedding("an empty vector");
  bool all_zero = true;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      refuse_embedding("a vector whose element " + std::to_string(i) + " of " + std::to_string(vector.size()) +
                       " is " + non_finite_name(vector[i]));
    }
    // Negative zero compares equal to 0.0F, so it counts as zero too.
    all_zero = all_zero && vector[i] == 0.0F;
  }
  if (all_zero) refuse_embedding("a vector of all zeros, which no search can find");
}

}  // namespace mem0
