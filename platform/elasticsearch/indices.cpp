/*
 * Maps each index-management call to an HTTP verb and path and hands it to the client's perform,
 * whose errors pass through unchanged except in exists. The object holds nothing but a reference
 * to that client.
 */
#include "elasticsearch/indices.hpp"

#include <utility>

#include "elasticsearch/detail/paths.hpp"

namespace elasticsearch {

using detail::index_path;
using detail::optional_index_path;

bool IndicesClient::exists(IndexTarget args) const {
  try {
    _client.perform("HEAD", index_path(args.index));
    return true;
  } catch (const NotFoundError&) {
    return false;
  }
}

ApiResponse IndicesClient::create(IndexBody args) const {
  // An absent body is passed on as absent, unlike in put_mapping and put_settings, which send an
  // empty object instead.
  return _client.perform("PUT", index_path(args.index), nullptr, std::move(args.body));
}

ApiResponse IndicesClient::get_mapping(OptionalIndexTarget args) const {
  return _client.perform("GET", optional_index_path(args.index, "_mapping"));
}

ApiResponse IndicesClient::put_mapping(IndexBody args) const {
  // Calling value_or on the moved optional moves the body out rather than copying it.
  return _client.perform("PUT", index_path(args.index) + "/_mapping", nullptr,
                         std::move(args.body).value_or(host::Json::object()));
}

// The trailing underscore is needed because delete is a C++ keyword.
ApiResponse IndicesClient::delete_(IndexTarget args) const {
  return _client.perform("DELETE", index_path(args.index));
}

ApiResponse IndicesClient::refresh(OptionalIndexTarget args) const {
  return _client.perform("POST", optional_index_path(args.index, "_refresh"));
}

ApiResponse IndicesClient::get_alias(OptionalIndexTarget args) const {
  return _client.perform("GET", optional_index_path(args.index, "_alias"));
}

ApiResponse IndicesClient::get(IndexTarget args) const {
  return _client.perform("GET", index_path(args.index));
}

// The path names no index: the actions in the body do.
ApiResponse IndicesClient::update_aliases(host::Json body) const {
  return _client.perform("POST", "/_aliases", nullptr, std::move(body));
}

ApiResponse IndicesClient::add_write_block(IndexTarget args) const {
  return _client.perform("PUT", index_path(args.index) + "/_block/write");
}

ApiResponse IndicesClient::put_settings(IndexBody args) const {
  return _client.perform("PUT", index_path(args.index) + "/_settings", nullptr,
                         std::move(args.body).value_or(host::Json::object()));
}

}  // namespace elasticsearch
