// Taking a vector store for the engine's embedder. A store that records its embedder is
// checked against the record. A store without one (new, or written by an earlier version) is
// not taken on trust: the texts of a few stored memories are embedded and compared with the
// vectors stored for them, and the store is taken (its record written at once) only when they
// agree; a store whose vectors are another embedder's is refused before any answer.
//
//   take_store_for_embedder(*keeper, *embedder, embedder_record_of("openai", *embedder, 1536));
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "mem0/embeddings/base.hpp"
#include "mem0/vector_stores/embedder_record.hpp"

namespace mem0 {

// The cosine from which a stored vector is the embedder's own vector of its text: the same
// model gives a text the same vector up to float rounding (well above 0.999), while two models
// agree far below this on most texts.
inline constexpr double SAME_EMBEDDER_MIN_COSINE = 0.99;
// The stored memories whose vectors are compared: every one must agree.
inline constexpr std::size_t EMBEDDER_CONFIRMING_ROWS = 3;

// The record of `embedder`, configured under `provider`, at `width` (none: the model's own).
EmbedderRecord embedder_record_of(const std::string& provider, const EmbeddingBase& embedder,
                                  std::optional<std::size_t> width);

// Takes `store` for `configured` (`embedder`'s record). EmbedderMismatchError when the store
// records another embedder, or keeps none and the vectors of its sampled memories are not
// `embedder`'s (cosine below SAME_EMBEDDER_MIN_COSINE, or another width); the record is then
// left unwritten. Agreeing vectors: the record is written now. A store without rows is taken
// and records the embedder with its first write; one whose sampled rows hold no text is taken
// so too, with a warning naming it. The embedder's errors pass unchanged.
void take_store_for_embedder(SupportsEmbedderRecord& store, EmbeddingBase& embedder, const EmbedderRecord& configured);

}  // namespace mem0
