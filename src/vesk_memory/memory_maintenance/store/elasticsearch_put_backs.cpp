// The dedupe job's put-back records: one document per duplicate about to be deleted, in an index
// of its own beside the memory index (duplicate_put_back_index.hpp), until the delete is settled.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "vesk_memory/clients/memory_absence.hpp"
#include "vesk_memory/memory_maintenance/duplicate_put_back_index.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"

namespace vesk_memory::memory_maintenance {

using host::Json;

namespace {

struct PutBackIndex {
  std::shared_ptr<elasticsearch::Elasticsearch> client;
  std::string name;
};

// Elasticsearch's own answer that the index does not exist: no record was ever kept.
bool says_no_index(const elasticsearch::NotFoundError& error) {
  const Json& body = error.body();
  return body.is_object() && body.contains("error") && body["error"].is_object() &&
         body["error"].value("type", "") == "index_not_found_exception";
}

}  // namespace

host::Task<void> ElasticsearchMemoryMaintenanceScanner::record_duplicate_put_back(DuplicatePutBack record) {
  PutBackIndex index{_client, duplicate_put_back_index_name(_collection_name)};
  co_await host::to_thread([index, id = record.duplicate.id, document = duplicate_put_back_document(record)] {
    ensure_duplicate_put_back_index(*index.client, index.name);
    (void)index.client->index({.index = index.name, .id = id, .document = document});
  });
}

host::Task<std::vector<DuplicatePutBack>> ElasticsearchMemoryMaintenanceScanner::load_duplicate_put_backs(int limit) {
  if (limit < 1) throw host::ValueError("limit must be at least 1");
  PutBackIndex index{_client, duplicate_put_back_index_name(_collection_name)};
  const Json body{{"query", {{"match_all", Json::object()}}}, {"sort", Json::array({Json{{"duplicate_id", "asc"}}})},
                  {"size", limit}};
  std::optional<Json> response;
  try {
    response = co_await host::to_thread(
        [index, body] { return index.client->search({.index = index.name, .body = body}).body; });
  } catch (const elasticsearch::NotFoundError& error) {
    // No record was ever kept: the index is made with the first.
    if (!says_no_index(error)) throw;
  }
  std::vector<DuplicatePutBack> records;
  if (!response) co_return records;
  const Json& answer = response_as_dict(*response);
  const Json outer = answer.value("hits", Json());
  const Json hits = outer.is_object() ? outer.value("hits", Json()) : Json();
  if (!hits.is_array()) throw host::ValueError("Elasticsearch dedupe put-back search returned invalid hits");
  for (const Json& hit : hits) {
    // A hit that is not a record is left in place, never replayed.
    if (!hit.is_object()) continue;
    if (std::optional<DuplicatePutBack> record = duplicate_put_back_of(hit.value("_source", Json())))
      records.push_back(std::move(*record));
  }
  co_return records;
}

host::Task<std::optional<DuplicatePutBack>> ElasticsearchMemoryMaintenanceScanner::load_duplicate_put_back(
    std::string duplicate_id) {
  PutBackIndex index{_client, duplicate_put_back_index_name(_collection_name)};
  co_return co_await host::to_thread([index, duplicate_id]() -> std::optional<DuplicatePutBack> {
    Json answer;
    try {
      answer = index.client->get({.index = index.name, .id = duplicate_id}).body;
    } catch (const elasticsearch::NotFoundError& error) {
      // None kept (or voided by the owner); any other not-found answer leaves it unknown.
      if (clients::elasticsearch_says_no_document(error.body(), duplicate_id) || says_no_index(error))
        return std::nullopt;
      throw;
    }
    const Json& document = response_as_dict(answer);
    if (!document.value("found", false)) return std::nullopt;
    return duplicate_put_back_of(document.value("_source", Json()));
  });
}

host::Task<void> ElasticsearchMemoryMaintenanceScanner::drop_duplicate_put_back(std::string duplicate_id) {
  PutBackIndex index{_client, duplicate_put_back_index_name(_collection_name)};
  co_await host::to_thread([index, duplicate_id] {
    try {
      (void)index.client->delete_({.index = index.name, .id = duplicate_id});
    } catch (const elasticsearch::NotFoundError&) {
      // None kept (or the index never made): nothing to forget.
    }
  });
}

}  // namespace vesk_memory::memory_maintenance
