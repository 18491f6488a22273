// Internal to the Elasticsearch stand-in (support/elasticsearch_server.hpp); do not include
// elsewhere.
//
// The regexp query's patterns: Lucene's regular expression syntax (default flags) read as
// ECMAScript expressions that match whole terms.
// https://www.elastic.co/guide/en/elasticsearch/reference/8.17/regexp-syntax.html
#pragma once

#include <regex>
#include <string>

namespace test_support::es {

// `pattern` compiled, once: a query's pattern is checked when the query arrives and evaluated
// once per document. Each thread keeps the last patterns it compiled; the reference holds until
// the thread's next call. Raises a 400 Failure ("query_shard_exception") for a pattern
// Elasticsearch refuses or the stand-in does not read.
const std::regex& compiled_regexp(const std::string& pattern);

}  // namespace test_support::es
