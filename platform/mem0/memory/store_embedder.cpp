/*
 * Decides whether a store's vectors can be used with the engine's embedder. A store that reports
 * the configured record as its own is accepted at once. Otherwise sampled texts are embedded again
 * and compared with their stored vectors, and use_embedder is then told whether any comparison
 * took place.
 */
#include "mem0/memory/store_embedder.hpp"

#include <cmath>
#include <vector>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "mem0/embeddings/vector_check.hpp"
#include "mem0/memory/detail.hpp"
#include "vesk_core/outside_text.hpp"

namespace mem0 {
namespace {

// Sums in double over a's length, so b must be at least as long. For {3,4} and {6,8}: dot 50,
// norms 25 and 100, 50 / sqrt(2500) = 1.
double stored_vector_cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, norm_a = 0, norm_b = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    norm_a += static_cast<double>(a[i]) * a[i];
    norm_b += static_cast<double>(b[i]) * b[i];
  }
  // A zero vector would give 0/0; the 0 returned instead falls below the threshold, so the caller
  // refuses the store.
  if (norm_a == 0 || norm_b == 0) return 0;
  return dot / std::sqrt(norm_a * norm_b);
}

}  // namespace

EmbedderRecord embedder_record_of(const std::string& provider, const EmbeddingBase& embedder,
                                  std::optional<std::size_t> width) {
  return {.provider = provider,
          .model = embedder.model_name(),
          .dims = width ? std::optional<std::int64_t>(static_cast<std::int64_t>(*width)) : std::nullopt,
          .endpoint = embedder.endpoint(),
          .model_by_default = !host::is_set(embedder.config()->model)};
}

void take_store_for_embedder(SupportsEmbedderRecord& store, EmbeddingBase& embedder, const EmbedderRecord& configured) {
  if (store.embedder_recorded(configured)) return;
  const std::vector<WholeRow> rows = store.sample_rows(EMBEDDER_CONFIRMING_ROWS);
  std::size_t compared = 0;
  for (const WholeRow& row : rows) {
    const std::optional<std::string> text = detail::text_field(row.payload, "data");
    // Skipped rows are not counted, so they neither confirm nor refuse the store.
    if (!text || text->empty()) continue;
    std::vector<float> mine = embedder.embed(*text, "search");
    check_embedding(mine, configured.dims ? std::optional<std::size_t>(*configured.dims) : std::nullopt);
    // Width is tested first because the cosine indexes both vectors by the first one's size. The
    // negated >= also refuses a NaN cosine, which a plain < would let through.
    if (mine.size() != row.vector.size() || !(stored_vector_cosine(mine, row.vector) >= SAME_EMBEDDER_MIN_COSINE))
      throw EmbedderMismatchError::unrecorded(store.embedder_store_name(), configured);
    ++compared;
  }
  if (!rows.empty() && compared == 0) {
    detail::engine_logger().warning(
        "%s keeps no record of its embedder and its memories hold no text to compare its vectors by: it is taken "
        "for this engine's embedder, unconfirmed",
        store.embedder_store_name());
  }
  // Confirmed: recorded now. Unconfirmed (no rows, or none with a text): by the next write.
  try {
    store.use_embedder(configured, compared > 0);
  } catch (const EmbedderMismatchError&) {
    throw;
  } catch (const host::Exception& e) {
    // With nothing compared, no evidence backs the claim, so the failure goes to the caller.
    if (compared == 0) throw;
    // Taken all the same (a read-only file, say): the claim stands and the next write records it.
    detail::engine_logger().warning("memory_store_embedder_record_failed store=%s error_type=%s cause=%s",
                                    store.embedder_store_name(), e.class_name(), vesk_core::failure_cause(e));
  }
}

}  // namespace mem0
