// Internal to the Elasticsearch stand-in (support/elasticsearch_server.hpp); do not include
// elsewhere.
//
// One search request over a set of stored documents: query and kNN matching, sorting with
// "missing", search_after, from/size with the default size of 10 and the result window,
// _source filtering, total hits and composite aggregations.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"

namespace test_support::es {

// One stored document.
struct Document {
  std::string id;
  host::Json source;
  std::int64_t seq_no = 0;
  std::int64_t primary_term = 1;
  std::int64_t version = 1;
  // Order of writing within its index: every write makes a new one, as a new Lucene document.
  std::uint64_t doc_number = 0;
};

// The documents of one index a search reads.
struct SearchSource {
  std::string index;
  const host::Json* mappings;
  std::vector<const Document*> documents;  // in doc_number order
  // Ids found by every query and kNN filter, whatever they ask (see match_every_query()).
  const std::set<std::string>* found_by_every_query = nullptr;

  bool finds_whatever_asked(const std::string& id) const {
    return found_by_every_query != nullptr && found_by_every_query->contains(id);
  }
};

struct SearchSettings {
  bool point_in_time = false;        // the search names a point in time (allows _shard_doc)
  std::int64_t max_result_window = 10000;
};

struct RankedHits;

// The documents the last body matched, scored and ordered, kept for the next page of the same
// body. Only for sources whose documents never change, a point in time's: a walk of n pages
// then matches and sorts its 10,000 documents once instead of n times.
struct SearchMemo {
  std::string body_key;  // the body without "search_after", "from", "size" and "pit"
  std::shared_ptr<const RankedHits> ranked;
};

// Runs `body` and returns the answer's "hits" and, when asked for, "aggregations" (the other
// keys of a search answer are the caller's). Raises a 400 Failure for a request Elasticsearch
// would refuse. With `memo`, `sources` must be the same unchanged objects on every call.
host::Json run_search(const host::Json& body, const std::vector<SearchSource>& sources,
                      const SearchSettings& settings, SearchMemo* memo = nullptr);

// `source` filtered by a "_source" value: true or absent keeps all, a text or list of paths
// or {"includes": [...], "excludes": [...]} keeps what they name ("*" globs allowed). Not for
// false (the caller drops "_source").
host::Json filter_source(const host::Json& source, const host::Json& spec);

}  // namespace test_support::es
