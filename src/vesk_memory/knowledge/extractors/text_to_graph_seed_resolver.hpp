// TextToGraphKnowledgeSeedResolver: turns a search query into traversal seeds by running a
// text-to-graph extractor on it and ranking the extracted nodes.
//
//   TextToGraphKnowledgeSeedResolver resolver({.extractor = extractor});
//   std::vector<KnowledgeSeed> seeds =
//       co_await resolver.resolve({.query = "Where does Ana work?", .user_id = "u", .top_k = 2});
//
// Ranking, deterministic and without further model calls: each node's id is normalised
// (trimmed, ASCII punctuation removed from both ends, inner whitespace collapsed); empty,
// generic ("person", "thing", ... plus the custom values) and type-echoing ("City" typed "city")
// texts are dropped, as are case-folded repeats (the first form wins). Score = code-point
// length, +10 when the text occurs in the query (case-folded substring), +3 for more than one
// word, +1 when it differs from its type. Best first; ties keep extraction order.
// A seed's node properties: "name", "graph_namespace" ("memory"), then "kg_user_id" (a
// non-empty user id) and "app_id" (the metadata's trimmed non-blank "app_id"); its source is
// "text_to_graph" and it has no score.
//
// Construction raises host::ValueError "extractor must be provided" (checked first) and
// "default_top_k must be at least 1". resolve raises what the extractor raises, unchanged.
// NOTE: immutable after construction: one instance serves concurrent resolve calls.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk_memory/knowledge/contracts/base.hpp"

namespace vesk_memory::knowledge {

class TextToGraphKnowledgeSeedResolver : public BaseKnowledgeSeedResolver {
 public:
  struct Options {
    std::shared_ptr<BaseTextToGraphExtractor> extractor;  // required
    int default_top_k = 3;  // the limit when a caller passes a top_k of 0
    // Domain-specific values never used as seeds, added to the built-in ones (normalised and
    // case-folded; values that normalise to nothing are ignored).
    std::optional<std::set<std::string>> generic_seed_values;
  };

  explicit TextToGraphKnowledgeSeedResolver(Options options);

  // A blank query gives no seeds without calling the extractor. The limit is args.top_k, the
  // constructor's default_top_k when that is 0, and at least 1. The extractor gets the trimmed
  // query as one user message, the caller's ids (placeholders when absent or empty), the
  // caller's metadata and the source id "kg-query:" + 12 hex digits of SHA-256(trimmed query).
  host::Task<std::vector<KnowledgeSeed>> resolve(ResolveArgs args) override;

 protected:
  // "kg-query:" + the first 12 hex digits of SHA-256(query).
  static std::string _build_source_id(std::string_view query);

 private:
  // Set at construction, never changed.
  std::shared_ptr<BaseTextToGraphExtractor> _extractor;
  int _default_top_k;
  std::set<std::string, std::less<>> _generic_seed_values;
};

}  // namespace vesk_memory::knowledge
