// The bulk helper: indexes a list of actions in bulk requests of at most 500 actions.
//
//   elasticsearch::helpers::bulk(es, {{{"_index", "memories"}, {"_id", "m1"}, {"_source", doc}}});
//
// An action is a mapping with "_index", "_id", "_op_type" ("index" by default, "create",
// "update" or "delete"), "require_alias" (sent on the action line as given) and "_source" (the
// document, or the update body); without "_source" the action's keys that do not start with
// "_" or "require_alias" form the document.
//
// Raises BulkIndexError when an item of a request fails (its "errors" hold the failed items,
// each {op_type: item}), and when a request fails after earlier ones indexed their documents
// (no "errors"; its cause is the request's failure, its answer not understood included): part
// of the actions stand. The requests after that one are not sent. Raises what
// Elasticsearch::perform raises for the first request's failure, host::ValueError for its
// answer when it does not hold one item per action (marked UnreadSuccessAnswer unless another
// server proves to have given it: the node may have taken the request), and
// host::TypeError / host::ValueError for an action that is not a mapping or names an unknown
// _op_type.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "elasticsearch/client.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"

namespace elasticsearch::helpers {

class BulkIndexError : public virtual host::Exception {
 public:
  BulkIndexError(std::string message, std::vector<host::Json> errors);
  std::string class_name() const override { return "BulkIndexError"; }
  std::string module_name() const override { return "elasticsearch.helpers"; }

  const std::vector<host::Json>& errors() const noexcept { return _errors; }

 private:
  std::vector<host::Json> _errors;
};

inline constexpr std::size_t BULK_CHUNK_SIZE = 500;

// Sends `actions` in order, BULK_CHUNK_SIZE per request, and returns how many succeeded; an
// empty list sends nothing. `on_indexed`, when given, is called with each succeeded item's
// outcome ({"_index", "_id", "status", ...}) before any failure of its request is raised.
std::size_t bulk(const Elasticsearch& client, const std::vector<host::Json>& actions,
                 const std::function<void(const host::Json&)>& on_indexed = {});

}  // namespace elasticsearch::helpers
