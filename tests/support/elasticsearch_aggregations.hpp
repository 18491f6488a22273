// Internal to the Elasticsearch stand-in (support/elasticsearch_server.hpp); do not include
// elsewhere.
//
// Aggregations of a search: the composite aggregation with "terms" sources ("missing_bucket",
// "order", "missing_order"), its "size" and its "after" cursor.
#pragma once

#include <cstddef>
#include <vector>

#include "host/json.hpp"
#include "support/elasticsearch_search.hpp"

namespace test_support::es {

// A document the search's query matched.
struct Matched {
  std::size_t source_position;  // into the search's sources
  const Document* document;
};

// The answer's "aggregations" for the request's "aggs". Raises a 400 Failure for an
// aggregation the stand-in does not run or a malformed one.
host::Json run_aggregations(const host::Json& aggs, const std::vector<Matched>& hits,
                            const std::vector<SearchSource>& sources);

}  // namespace test_support::es
