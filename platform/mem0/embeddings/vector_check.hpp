// The check every embedding passes where it enters the engine (embed_text), before it is
// stored or searched with: a vector that cannot mean anything is refused, never stored.
//
//   check_embedding(vector, 8);   // EmbeddingAnswerError for 16 values, a NaN, or all zeros
//
// Refusals are vesk_inference::EmbeddingAnswerError (a host::ValueError) whose library cause names the embedder's fault: "the embedder
// answered a vector of 16 dimensions; 8 are configured", "the embedder answered a vector whose
// element 3 of 8 is NaN" (Infinity, -Infinity), "the embedder answered a vector of all zeros,
// which no search can find". The count of vectors against the inputs is checked by the
// embedding invoker that makes the call (vesk_inference::BaseEMInvoker::invoke).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace mem0 {

// Refuses `vector` unless it has `width` values (when a width is configured), every one
// finite, not all zero.
void check_embedding(const std::vector<float>& vector, std::optional<std::size_t> width);

}  // namespace mem0
