// IndicesClient: the index-management calls of an Elasticsearch client, reached through
// Elasticsearch::indices().
//
//   if (!es.indices().exists({.index = "memories"}))
//     es.indices().create({.index = "memories", .body = {{"mappings", mappings}}});
//   host::Json mapping = es.indices().get_mapping({.index = "memories"}).body;
//
// Errors as Elasticsearch::perform (elasticsearch/client.hpp).
#pragma once

#include <optional>
#include <string>

#include "elasticsearch/client.hpp"
#include "host/json.hpp"

namespace elasticsearch {

struct IndexTarget {
  std::string index;
};

// Absent: every index (the call's "/_..." form).
struct OptionalIndexTarget {
  std::optional<std::string> index;
};

struct IndexBody {
  std::string index;
  std::optional<host::Json> body;
};

class IndicesClient {
 public:
  // REQUIRES: `client` outlives this object (the client owns it).
  explicit IndicesClient(const Elasticsearch& client) : _client(client) {}

  // HEAD /<index>: true for 200, false for 404; any other status raises its ApiError kind.
  bool exists(IndexTarget args) const;
  // PUT /<index> with the body (settings, mappings, aliases); an existing index raises
  // BadRequestError whose body's error type is "resource_already_exists_exception".
  ApiResponse create(IndexBody args) const;
  // GET /<index>/_mapping or GET /_mapping: {index name: {"mappings": ...}}.
  ApiResponse get_mapping(OptionalIndexTarget args = {}) const;
  // PUT /<index>/_mapping with the body ({"properties": ...}).
  ApiResponse put_mapping(IndexBody args) const;
  // DELETE /<index>.
  ApiResponse delete_(IndexTarget args) const;
  // POST /<index>/_refresh or POST /_refresh.
  ApiResponse refresh(OptionalIndexTarget args = {}) const;
  // GET /<index>/_alias or GET /_alias: {index name: {"aliases": ...}}.
  ApiResponse get_alias(OptionalIndexTarget args = {}) const;
  // GET /<index>: {index name: {"aliases", "mappings", "settings"}}.
  ApiResponse get(IndexTarget args) const;
  // POST /_aliases with {"actions": [...]} ("add", "remove", "remove_index"): all or none.
  ApiResponse update_aliases(host::Json body) const;
  // PUT /<index>/_block/write: the index then refuses every write (403
  // cluster_block_exception) until the block is lifted.
  ApiResponse add_write_block(IndexTarget args) const;
  // PUT /<index>/_settings with the body (dynamic settings; a null resets one to its default,
  // as {"index.blocks.write": null} lifts a write block).
  ApiResponse put_settings(IndexBody args) const;

 private:
  const Elasticsearch& _client;
};

}  // namespace elasticsearch
