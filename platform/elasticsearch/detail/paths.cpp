/*
 * Joins index names and ids, each encoded exactly once here, into paths; callers pass them raw.
 */
#include "elasticsearch/detail/paths.hpp"

#include "http/url.hpp"

namespace elasticsearch::detail {

std::string index_path(const std::string& index) { return "/" + http::encode_path_segment(index); }

std::string optional_index_path(const std::optional<std::string>& index, const std::string& endpoint) {
  return (index ? index_path(*index) : std::string()) + "/" + endpoint;
}

// `part`, like `endpoint` above, goes in unencoded, so it must already be path-safe.
std::string document_path(const std::string& index, const std::string& part, const std::string& id) {
  return index_path(index) + "/" + part + "/" + http::encode_path_segment(id);
}

}  // namespace elasticsearch::detail
