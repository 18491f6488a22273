// The durable retry index: failed knowledge-graph synchronisations kept beside the memory
// index until a later run replays them.
#include "vesk_memory/memory_maintenance/store/elasticsearch_retry.hpp"

#include <utility>

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "elasticsearch/indices.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"
#include "vesk_memory/utils/elasticsearch_index.hpp"

namespace vesk_memory::memory_maintenance {

using host::Json;

namespace {

// "metadata" is stored but not indexed, so arbitrary keys in it neither add fields to the mapping
// nor clash over types. "memory_id" is a keyword because the load sorts on it, which a text field
// does not allow by default.
const Json RETRY_INDEX_PROPERTIES{{"action", {{"type", "keyword"}}},
                                  {"memory_id", {{"type", "keyword"}}},
                                  {"content", {{"type", "text"}}},
                                  {"metadata", {{"type", "object"}, {"enabled", false}}},
                                  {"retry_order_at", {{"type", "date"}}}};

// A record read from one hit, or nothing when the hit is malformed.
std::optional<MemoryMaintenanceMutationRetry> retry_from_hit(const Json& hit) {
  // Each check must come before the reads that rely on it: `value` raises on anything but an
  // object, and the `get` calls at the end need text.
  if (!hit.is_object()) return std::nullopt;
  auto id = hit.find("_id");
  auto source = hit.find("_source");
  if (id == hit.end() || !id->is_string() || source == hit.end() || !source->is_object()) return std::nullopt;
  // A missing field becomes null here, which then fails the action comparison or the type checks
  // instead of raising.
  const Json action = source->value("action", Json());
  const Json memory_id = source->value("memory_id", Json());
  const Json content = source->value("content", Json());
  const Json metadata = source->value("metadata", Json());
  if (action != MAINTENANCE_MUTATION_ACTION_REPLACE && action != MAINTENANCE_MUTATION_ACTION_DELETE) {
    return std::nullopt;
  }
  // Empty content passes, because an absent content is stored as "". It comes back as empty text,
  // not as absent.
  if (!memory_id.is_string() || !content.is_string() || !metadata.is_object()) return std::nullopt;
  return MemoryMaintenanceMutationRetry{
      .record_id = id->get<std::string>(),
      .action = action.get<std::string>(),
      .memory = {.id = memory_id.get<std::string>(), .content = content.get<std::string>(), .metadata = metadata},
  };
}

}  // namespace

// Keeps two views of one batch: `records` holds what can be replayed, `ids` every hit with a text
// id, malformed or not. For a good hit, one with an unknown action and one without an "_id", the
// result is one record, two ids and an invalid count of 2.
LoadedMaintenanceRetries maintenance_mutation_retries_from_search_response(const Json& response) {
  const Json& data = response_as_dict(response);
  Json outer = data.value("hits", Json());
  // Missing hits read as an empty batch, while a filled value of the wrong type raises. The inner
  // list is treated the same way.
  if (!host::truthy(outer)) outer = Json::object();
  if (!outer.is_object()) throw host::ValueError("Elasticsearch maintenance retry search returned invalid hits");
  Json hits = outer.value("hits", Json());
  if (!host::truthy(hits)) hits = Json::array();
  if (!hits.is_array()) throw host::ValueError("Elasticsearch maintenance retry search returned invalid hits");

  LoadedMaintenanceRetries loaded;
  for (const Json& hit : hits) {
    if (hit.is_object()) {
      if (auto id = hit.find("_id"); id != hit.end() && id->is_string()) loaded.ids.push_back(id->get<std::string>());
    }
    if (auto record = retry_from_hit(hit)) {
      loaded.records.push_back(std::move(*record));
    } else {
      ++loaded.invalid_count;
    }
  }
  return loaded;
}

// A bulk request can succeed as a whole while single items fail, so each item's own status is
// checked. `action` is the key the outcome stands under, "index", "update" or "delete", and must
// be the operation that was sent.
void validate_maintenance_retry_bulk_response(const Json& response, std::size_t expected_count,
                                              const std::string& action) {
  const Json& data = response_as_dict(response);
  auto items = data.find("items");
  if (items == data.end() || !items->is_array() || items->size() != expected_count) {
    throw host::ValueError("Elasticsearch maintenance retry bulk response was incomplete");
  }
  for (const Json& item : *items) {
    // Stays null when the item has no outcome under `action`, and a null status fails the check
    // below.
    Json status;
    if (item.is_object()) {
      if (auto outcome = item.find(action); outcome != item.end() && outcome->is_object()) {
        status = outcome->value("status", Json());
      }
    }
    // A record that is already gone is what a delete wants, so resolving the same id again does
    // not fail. For "index" and "update" a 404 is still an error.
    if (action == "delete" && status.is_number_integer() && status.get<std::int64_t>() == HTTP_NOT_FOUND) continue;
    // The upper bound is excluded. A 201 for a newly created record passes and a 409 raises.
    if (!status.is_number_integer() || status.get<std::int64_t>() < BULK_DELETE_SUCCESS_STATUS ||
        status.get<std::int64_t>() >= HTTP_SUCCESS_STATUS_UPPER_BOUND) {
      throw host::ValueError("Elasticsearch maintenance retry bulk response contained a failed item");
    }
  }
}

// Derived from the collection name, so that persisting, loading and resolving all reach the same
// index.
std::string ElasticsearchMemoryMaintenanceScanner::_maintenance_retry_index() const {
  return _collection_name + MAINTENANCE_RETRY_INDEX_SUFFIX;
}

namespace {

// What the blocking steps need, copied into each worker-thread call.
struct RetryIndex {
  // The shared pointer keeps the client alive while a worker thread uses it. The clock is a plain
  // pointer and must outlive the call.
  std::shared_ptr<elasticsearch::Elasticsearch> client;
  std::string name;
  const host::Clock* clock;
};

// Runs before both writing and loading, since the sort in the load needs the mapped fields even
// when no record was ever kept.
void ensure_maintenance_retry_index(const RetryIndex& retry) {
  const auto& indices = retry.client->indices();
  // An index made before records were ordered gets the order field; the rest stays.
  utils::create_index_unless_present(indices, retry.name, Json{{"mappings", {{"properties", RETRY_INDEX_PROPERTIES}}}},
                                     [&] { utils::require_mapped_properties(indices, retry.name, RETRY_INDEX_PROPERTIES); });
}

// Blocking, so it is called on a worker thread. The document id is the record id, so persisting
// the same record again replaces it and moves it to the new order time instead of adding a second
// one.
void persist_maintenance_mutation_retries_sync(const RetryIndex& retry,
                                               const std::vector<MemoryMaintenanceMutationRetry>& retries) {
  ensure_maintenance_retry_index(retry);
  // Read once for the batch, so its records share one order time and the load orders them by
  // memory_id.
  const std::string order_at = format_elasticsearch_utc_timestamp(retry.clock->now());
  std::vector<Json> operations;
  for (const auto& record : retries) {
    // Each record takes two entries, this action and then its document, in that order. Three
    // records make six operations but three answered items, which is why the check below expects
    // `retries.size()`.
    operations.push_back(Json{{"index", {{"_index", retry.name}, {"_id", record.record_id}}}});
    // An absent content is stored as "": a null would make the record unreadable for good.
    operations.push_back(Json{{"action", record.action},
                              {"memory_id", record.memory.id},
                              {"content", record.memory.content.value_or("")},
                              {"metadata", record.memory.metadata.is_object() ? record.memory.metadata : Json::object()},
                              {"retry_order_at", order_at}});
  }
  const Json response = retry.client->bulk({.operations = std::move(operations), .refresh = false}).body;
  validate_maintenance_retry_bulk_response(response, retries.size(), "index");
}

// Sends records to the back of the queue by setting their order time to now. The update carries
// only that field, so action, content and metadata stay as stored.
void advance_maintenance_mutation_retry_order_sync(const RetryIndex& retry, const std::vector<std::string>& record_ids) {
  const std::string order_at = format_elasticsearch_utc_timestamp(retry.clock->now());
  std::vector<Json> operations;
  for (const auto& id : record_ids) {
    // Lets Elasticsearch repeat the update when another write reaches the record first, instead of
    // failing the item at once.
    operations.push_back(Json{{"update",
                               {{"_index", retry.name},
                                {"_id", id},
                                {"retry_on_conflict", MAINTENANCE_RETRY_UPDATE_CONFLICT_RETRIES}}}});
    operations.push_back(Json{{"doc", {{"retry_order_at", order_at}}}});
  }
  const Json response = retry.client->bulk({.operations = std::move(operations), .refresh = false}).body;
  validate_maintenance_retry_bulk_response(response, record_ids.size(), "update");
}

}  // namespace

host::Task<void> ElasticsearchMemoryMaintenanceScanner::persist_maintenance_mutation_failures(
    MemoryMaintenanceMutationResult result) {
  std::vector<MemoryMaintenanceMutationRetry> retries = build_maintenance_mutation_retries(result);
  // With no failures to keep, the retry index is neither created nor written.
  if (retries.empty()) co_return;
  co_await host::to_thread([retry = RetryIndex{_client, _maintenance_retry_index(), _clock},
                            retries = std::move(retries)] { persist_maintenance_mutation_retries_sync(retry, retries); });
}

// Loading does not remove anything: a record stays until resolve_maintenance_mutation_retries
// deletes it. The batch is moved to the back instead, so with a limit of 2 and records a, b and c,
// the first load returns a and b and a later one starts with c.
host::Task<std::vector<MemoryMaintenanceMutationRetry>>
ElasticsearchMemoryMaintenanceScanner::load_maintenance_mutation_retries(int limit) {
  if (limit < 1) throw host::ValueError("limit must be at least 1");
  const RetryIndex retry{_client, _maintenance_retry_index(), _clock};
  co_await host::to_thread([retry] { ensure_maintenance_retry_index(retry); });
  // Ties break on memory_id, a keyword equal to the record id: Elasticsearch 8 refuses to sort
  // on _id.
  Json body{{"query", {{"match_all", Json::object()}}},
            {"sort", Json::array({Json{{"retry_order_at",
                                        {{"order", "asc"}, {"missing", "_first"}, {"unmapped_type", "date"}}}},
                                  Json{{"memory_id", "asc"}}})},
            {"size", limit},
            {"_source", {{"includes", Json::array({"action", "memory_id", "content", "metadata"})}}}};
  // Stays empty when the search answers 404, which can happen if the index is removed after the
  // step above. That reads as no records, while any other API error is raised.
  std::optional<Json> response;
  try {
    response = co_await host::to_thread(
        [retry, body] { return retry.client->search({.index = retry.name, .body = body}).body; });
  } catch (const elasticsearch::ApiError& error) {
    if (error.status_code() != HTTP_NOT_FOUND) throw;
  }
  if (!response) co_return std::vector<MemoryMaintenanceMutationRetry>{};

  LoadedMaintenanceRetries loaded = maintenance_mutation_retries_from_search_response(*response);
  // An update without ids would be an empty bulk request. If the update fails it raises, and the
  // records are not handed out.
  if (!loaded.ids.empty()) {
    // Malformed records move back with the batch, so they never hold the queue behind them.
    co_await host::to_thread([retry, ids = loaded.ids] { advance_maintenance_mutation_retry_order_sync(retry, ids); });
  }
  if (loaded.invalid_count != 0) {
    elasticsearch_store_logger().warning("memory_maintenance_retry_invalid_records_skipped count=%s",
                                         loaded.invalid_count);
  }
  co_return std::move(loaded.records);
}

// Called with the ids of records that need no further replay. Afterwards they no longer come back
// from a load.
host::Task<void> ElasticsearchMemoryMaintenanceScanner::resolve_maintenance_mutation_retries(
    std::vector<std::string> record_ids) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (auto& id : record_ids) {
    // Repeated and empty ids are dropped, so the number of deletes matches the number of items
    // expected in the answer: a, "" and a become one delete. The set keeps its own copy, so moving
    // the id afterwards is fine.
    if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
  }
  if (ids.empty()) co_return;
  std::vector<Json> operations;
  // A delete has no document entry after it, unlike the index and update operations above.
  for (const auto& id : ids) operations.push_back(Json{{"delete", {{"_index", _maintenance_retry_index()}, {"_id", id}}}});
  const Json response = co_await host::to_thread([client = _client, operations = std::move(operations)] {
    return client->bulk({.operations = operations, .refresh = false}).body;
  });
  validate_maintenance_retry_bulk_response(response, ids.size(), "delete");
}

}  // namespace vesk_memory::memory_maintenance
