// ElasticsearchDB: bulk delete in validated batches, and retrieval-time stamping.
//
// An id counts as deleted only when a complete answer, matching the request item for item,
// says so; a batch without such an answer stops the call with PartialBulkDeleteError. An item
// already gone ("not_found") or refused for a version conflict is left out without a warning:
// the engine's writer reads it again and tells the two apart.
#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_config.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_detail.hpp"

namespace vesk_memory::clients {

using host::Json;

namespace es_detail {

std::vector<std::string> unique_vector_ids(const std::vector<std::string>& vector_ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& id : vector_ids) {
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

const Json& bulk_response_body(const Json& body) {
  if (!body.is_object()) throw host::in_own_words(host::ValueError("Elasticsearch bulk delete returned an invalid response body"));
  return body;
}

}  // namespace es_detail

namespace {

using es_detail::logger;

// The status of a conditional item whose document changed or went since it was read.
constexpr int BULK_VERSION_CONFLICT_STATUS = 409;

Json error_type_of(const Json& result) {
  const Json error = result.contains("error") ? _as_dict(result["error"]) : Json::object();
  return error.contains("type") ? error["type"] : Json();
}

// The delete results of a batch's answer, in request order; host::ValueError when the answer
// does not match the request item for item.
std::vector<Json> validated_bulk_delete_items(const Json& response, const std::vector<std::string>& vector_ids) {
  const Json& body = es_detail::bulk_response_body(response);
  const Json items = body.contains("items") ? body["items"] : Json();
  if (!items.is_array() || items.size() != vector_ids.size()) {
    throw host::in_own_words(host::ValueError("Elasticsearch bulk delete response item count does not match the request"));
  }
  std::vector<Json> results;
  for (std::size_t i = 0; i < vector_ids.size(); ++i) {
    const Json& item = items[i];
    if (!item.is_object() || !item.contains("delete") || !item["delete"].is_object()) {
      throw host::in_own_words(host::ValueError("Elasticsearch bulk delete response contains an invalid action item"));
    }
    const Json& result = item["delete"];
    if (!result.contains("_id") || result["_id"] != vector_ids[i]) {
      throw host::in_own_words(host::ValueError("Elasticsearch bulk delete response IDs do not match request order"));
    }
    if (!result.contains("status") || !result["status"].is_number_integer()) {
      throw host::in_own_words(host::ValueError("Elasticsearch bulk delete response item is missing a valid status"));
    }
    results.push_back(result);
  }
  return results;
}

// The first item's outcome when every item of a bulk answer failed with the error `type` (the
// index does not exist; security refused the key the index); nothing otherwise.
std::optional<Json> every_item_failed_with(const Json& response, std::string_view type) {
  const Json items = response.is_object() ? response.value("items", Json()) : Json();
  if (!items.is_array() || items.empty()) return std::nullopt;
  for (const Json& item : items) {
    if (!item.is_object() || item.empty() || !item.begin().value().is_object()) return std::nullopt;
    if (error_type_of(item.begin().value()) != Json(type)) return std::nullopt;
  }
  return items.front().begin().value();
}

// The index the first item that reached an index answered from: a delete applied, or one of a
// document not there.
Json first_item_index(const Json& response) {
  const Json items = response.is_object() ? response.value("items", Json()) : Json();
  if (!items.is_array()) return Json();
  for (const Json& item : items) {
    if (!item.is_object() || item.empty() || !item.begin().value().is_object()) continue;
    const Json& outcome = item.begin().value();
    const Json status = outcome.value("status", Json());
    if (!status.is_number_integer()) continue;
    if ((status >= 200 && status < 300) || (status == 404 && outcome.value("result", Json()) == "not_found"))
      return outcome.value("_index", Json());
  }
  return Json();
}

std::set<std::string> successful_bulk_delete_ids(const Json& response, const std::vector<std::string>& vector_ids) {
  const std::vector<Json> results = validated_bulk_delete_items(response, vector_ids);
  std::set<std::string> deleted;
  for (std::size_t i = 0; i < vector_ids.size(); ++i) {
    const Json& result = results[i];
    const Json outcome = result.contains("result") ? result["result"] : Json();
    if (result["status"] == es_detail::BULK_DELETE_SUCCESS_STATUS && outcome == "deleted") {
      deleted.insert(vector_ids[i]);
      continue;
    }
    // Not deleted by this call, but no failure either: the document was already gone, or (on a
    // conditional item) changed or gone since it was read, which the writer reads again to tell.
    if (result["status"] == es_detail::BULK_DELETE_NOT_FOUND_STATUS && outcome == "not_found") {
      logger()->debug("Elasticsearch bulk delete item already gone: vector_id=%s", vector_ids[i]);
      continue;
    }
    if (result["status"] == BULK_VERSION_CONFLICT_STATUS && error_type_of(result) == "version_conflict_engine_exception") {
      logger()->debug("Elasticsearch bulk delete item changed since it was read: vector_id=%s", vector_ids[i]);
      continue;
    }
    logger()->warning("Elasticsearch bulk delete item failed: vector_id=%s status=%s result=%s error_type=%s",
                      vector_ids[i], result["status"], outcome, error_type_of(result));
  }
  return deleted;
}

}  // namespace

Json ElasticsearchDB::_bulk_on_taken_index(const std::function<std::vector<Json>(const MemoryTarget&)>& operations_to,
                                           const host::Json& refresh, std::string_view what) {
  const MemoryTarget target = _write_target();
  Json response = _client->bulk({.operations = operations_to(target), .refresh = refresh}).body;
  const std::optional<Json> refused = every_item_failed_with(response, "security_exception");
  if (refused && target.name != _taken_alias()) {
    // The key may not do this here at all: its refusal, naming the privilege; nothing was written.
    es_detail::raise_key_refused(Json{{"error", (*refused)["error"]}, {"status", 403}}, target.name);
  }
  if (refused) {
    // The key may not use the alias: by the collection name, once more.
    _go_by_name(_taken_index_name(),
                elasticsearch::AuthorizationException("Elasticsearch " + std::string(what) + " refused",
                                                      Json{{"error", (*refused)["error"]}}));
  } else if (every_item_failed_with(response, "index_not_found_exception")) {
    // The alias names no index: the store's index is checked again (raising when it is gone or
    // replaced) and, taken again, asked once more.
    _retake_after(std::make_exception_ptr(host::LookupError("Elasticsearch " + std::string(what) +
                                                            " answered: no such index '" + target.name + "'")));
  } else {
    return response;
  }
  return _client->bulk({.operations = operations_to(_write_target()), .refresh = refresh}).body;
}

std::set<std::string> ElasticsearchDB::_delete_batch(const std::vector<std::string>& batch,
                                                     const std::vector<std::optional<mem0::RowVersion>>& versions) {
  const auto operations_to = [&](const MemoryTarget& target) {
    std::vector<Json> operations;
    operations.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Json action = {{"_index", target.name}, {"_id", batch[i]}};
      if (versions[i]) {
        action["if_seq_no"] = versions[i]->seq_no;
        action["if_primary_term"] = versions[i]->primary_term;
      }
      operations.push_back({{"delete", std::move(action)}});
    }
    return operations;
  };
  mem0::mark_write_leaving();
  const Json response = _bulk_on_taken_index(operations_to, DEFAULT_WRITE_REFRESH_POLICY, "bulk delete");
  std::set<std::string> deleted = successful_bulk_delete_ids(response, batch);
  // Deleted where the answer says: another index than the one taken has it checked at once.
  _landed_in(first_item_index(response), std::vector<std::string>(deleted.begin(), deleted.end()));
  return deleted;
}

std::set<std::string> ElasticsearchDB::delete_many(const std::vector<std::string>& vector_ids) {
  const std::vector<std::string> ids = es_detail::unique_vector_ids(vector_ids);
  return _delete_many(ids, std::vector<std::optional<mem0::RowVersion>>(ids.size()));
}

std::set<std::string> ElasticsearchDB::delete_many_if(const std::vector<std::pair<std::string, mem0::RowVersion>>& rows) {
  std::vector<std::string> ids;
  std::vector<std::optional<mem0::RowVersion>> versions;
  std::unordered_set<std::string> seen;
  for (const auto& [id, version] : rows) {
    if (id.empty() || !seen.insert(id).second) continue;
    ids.push_back(id);
    versions.emplace_back(version);
  }
  return _delete_many(ids, versions);
}

std::set<std::string> ElasticsearchDB::_delete_many(const std::vector<std::string>& ids,
                                                    const std::vector<std::optional<mem0::RowVersion>>& versions) {
  std::set<std::string> acknowledged;
  for (std::size_t start = 0, number = 1; start < ids.size(); start += DEFAULT_BULK_DELETE_BATCH_SIZE, ++number) {
    const std::size_t end = std::min(ids.size(), start + DEFAULT_BULK_DELETE_BATCH_SIZE);
    const std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                         ids.begin() + static_cast<std::ptrdiff_t>(end));
    const std::vector<std::optional<mem0::RowVersion>> batch_versions(
        versions.begin() + static_cast<std::ptrdiff_t>(start), versions.begin() + static_cast<std::ptrdiff_t>(end));
    std::exception_ptr failure;
    try {
      (void)_taken_target(true);
      _recheck_taken_index_if_due();
      acknowledged.merge(_delete_batch(batch, batch_versions));
    } catch (const MemoryIndexChangedError&) {
      throw;  // the store gone or replaced: no delete of this batch reached a memory
    } catch (const elasticsearch::AuthorizationException& refusal) {
      // The key may not delete: no delete of this batch reached a memory.
      if (_as_dict(_as_dict(refusal.body()).value("error", Json())).value("type", "") == "security_exception") throw;
      failure = std::current_exception();
    } catch (const host::Exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      PartialBulkDeleteError error("Elasticsearch bulk delete batch " + std::to_string(number) +
                                       " did not return a trustworthy response",
                                   acknowledged, batch);
      error.set_cause(failure);
      throw error;
    }
  }
  return acknowledged;
}

std::set<std::string> ElasticsearchDB::touch_retrieved_at_many(const std::vector<std::string>& vector_ids,
                                                               const std::string& retrieved_at) {
  const std::vector<std::string> ids = es_detail::unique_vector_ids(vector_ids);
  if (ids.empty()) return {};
  (void)_taken_target(false);
  _recheck_taken_index_if_due();
  const auto operations_to = [&](const MemoryTarget& target) {
    std::vector<Json> operations;
    operations.reserve(2 * ids.size());
    for (const std::string& id : ids) {
      Json action = {{"_index", target.name}, {"_id", id}, {"retry_on_conflict", es_detail::UPDATE_RETRY_ON_CONFLICT}};
      if (target.require_alias) action["require_alias"] = true;
      operations.push_back({{"update", std::move(action)}});
      operations.push_back({{"script",
                             {{"lang", "painless"},
                              {"source", es_detail::RETRIEVED_AT_SCRIPT},
                              {"params", {{"key", es_detail::RETRIEVED_AT_METADATA_KEY}, {"value", retrieved_at}}}}}});
    }
    return operations;
  };
  const Json response = _bulk_on_taken_index(operations_to, false, "retrieval touch");
  const Json& body = es_detail::bulk_response_body(response);
  const Json items = body.contains("items") ? body["items"] : Json();
  if (!items.is_array() || items.size() != ids.size()) {
    throw host::in_own_words(host::ValueError("Elasticsearch retrieval touch returned an invalid bulk response"));
  }
  std::set<std::string> touched;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Json& item = items[i];
    if (!item.is_object() || !item.contains("update") || !item["update"].is_object() ||
        !item["update"].contains("_id") || item["update"]["_id"] != ids[i]) {
      throw host::in_own_words(host::ValueError("Elasticsearch retrieval touch response does not match request identifiers"));
    }
    const Json& entry = item["update"];
    const Json status = entry.contains("status") ? entry["status"] : Json();
    if (status == 200 || status == 201) {
      touched.insert(ids[i]);
    } else if (status != es_detail::BULK_UPDATE_NOT_FOUND_STATUS) {
      logger()->warning("Elasticsearch retrieval touch failed: vector_id=%s status=%s error=%s", ids[i], status,
                        error_type_of(entry));
    }
  }
  return touched;
}

}  // namespace vesk_memory::clients
