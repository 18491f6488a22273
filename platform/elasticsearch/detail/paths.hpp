// Internal to the Elasticsearch client; do not include directly.
//
// Request paths: every index name and id is one percent-encoded path segment.
#pragma once

#include <optional>
#include <string>

namespace elasticsearch::detail {

// "/<index>"
std::string index_path(const std::string& index);
// "/<index>/<endpoint>", or "/<endpoint>" without an index.
std::string optional_index_path(const std::optional<std::string>& index, const std::string& endpoint);
// "/<index>/<part>/<id>"
std::string document_path(const std::string& index, const std::string& part, const std::string& id);

}  // namespace elasticsearch::detail
