// Internal to the Elasticsearch stand-in (support/elasticsearch_server.hpp); do not include
// elsewhere.
//
// The query DSL subset the stand-in answers: match_all, match_none, bool (must, filter,
// should, must_not, minimum_should_match), term, terms, range, exists, wildcard, regexp and ids, read
// against an index's mappings; term and terms also on the metadata fields "_id", "_index"
// (the concrete index's name) and "_ignored" (the fields that left out a value of the
// document: a keyword value longer than the field's ignore_above, or a value an
// ignore_malformed field could not read); and the vector similarities of kNN search.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"

namespace test_support::es {

// One stored document as the query sees it.
struct DocumentView {
  const std::string* id;
  const host::Json* source;
  const std::string* index = nullptr;  // the concrete index holding it, for "_index" queries
};

// Checks the shape of `query` without running it. Raises a 400 Failure for an unknown query
// type, a malformed clause, or a query nested more than 30 levels deep (every query object a
// level: indices.query.bool.max_nested_depth), as Elasticsearch refuses the whole search.
void check_query(const host::Json& query);

// A query read once for one search: its clauses parsed, and each clause's field resolved and
// its operands read once per index mappings instead of once per document. Mappings change
// between requests, so one lives no longer than the search that made it. Holds pointers into
// `query`, which must outlive it. REQUIRES: check_query(query) passed.
class PreparedQuery {
 public:
  explicit PreparedQuery(const host::Json& query);
  ~PreparedQuery();
  PreparedQuery(PreparedQuery&&) noexcept;
  PreparedQuery(const PreparedQuery&) = delete;
  PreparedQuery& operator=(const PreparedQuery&) = delete;

  // Runs the query on one document of an index of `mappings`: nothing when it does not match,
  // else its score. Scores are simple: each matching clause in query context counts 1, filter
  // context counts 0, and a filter-only query scores 0.
  std::optional<double> match(const host::Json& mappings, const DocumentView& doc) const;

 private:
  struct Clause;
  std::unique_ptr<Clause> _root;
  mutable std::vector<const host::Json*> _scratch;  // a field's values, reused document after document
};

// The score kNN search gives `candidate` for `query_vector` under `similarity`, as
// Elasticsearch scores it: cosine (1 + cos) / 2, dot_product (1 + dot) / 2, l2_norm
// 1 / (1 + d^2), max_inner_product as dot_product.
double vector_score(const std::string& similarity, const std::vector<double>& query_vector,
                    const std::vector<double>& candidate);

// Whether `candidate` is within a kNN search's "similarity" bound, which Elasticsearch reads
// on the raw similarity, not on the score: the cosine (or dot product) at least `bound`, the
// l2 distance at most `bound`.
bool within_similarity_bound(const std::string& similarity, const std::vector<double>& query_vector,
                             const std::vector<double>& candidate, double bound);

// Glob matching with "*" (any run) and "?" (one character); "\" escapes the next character.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace test_support::es
