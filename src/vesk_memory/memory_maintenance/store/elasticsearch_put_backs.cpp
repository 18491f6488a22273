// The dedupe job's put-back records: one document per duplicate about to be deleted, in an index
// of its own beside the memory index, until the delete is settled.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "elasticsearch/indices.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"
#include "vesk_memory/utils/elasticsearch_index.hpp"

namespace vesk_memory::memory_maintenance {

using host::Json;

namespace {

constexpr const char* PUT_BACK_INDEX_SUFFIX = "-vesk-memory-dedupe-put-back";

// The record itself is kept as written and never searched.
const Json PUT_BACK_INDEX_PROPERTIES{{"duplicate_id", {{"type", "keyword"}}},
                                     {"record", {{"type", "object"}, {"enabled", false}}}};

Json document_of(const DuplicatePutBack& record) {
  return {{"duplicate_id", record.duplicate.id},
          {"record",
           {{"payload", record.duplicate.payload},
            {"vector", record.duplicate.vector},
            {"kept", {{"id", record.kept.id},
                      {"content", record.kept.content ? Json(*record.kept.content) : Json(nullptr)},
                      {"metadata", record.kept.metadata.is_object() ? record.kept.metadata : Json::object()}}}}}};
}

// The record of one hit, or nothing for a hit that is not one (left in place, never replayed).
std::optional<DuplicatePutBack> record_of(const Json& hit) {
  if (!hit.is_object() || !hit.contains("_source") || !hit["_source"].is_object()) return std::nullopt;
  const Json& source = hit["_source"];
  const Json id = source.value("duplicate_id", Json());
  const Json record = source.value("record", Json());
  if (!id.is_string() || id.get_ref<const std::string&>().empty() || !record.is_object()) return std::nullopt;
  const Json payload = record.value("payload", Json());
  const Json vector = record.value("vector", Json());
  const Json kept = record.value("kept", Json());
  if (!payload.is_object() || !vector.is_array() || vector.empty() || !kept.is_object()) return std::nullopt;
  DuplicatePutBack out;
  out.duplicate.id = id.get<std::string>();
  out.duplicate.payload = payload;
  for (const Json& value : vector) {
    if (!value.is_number()) return std::nullopt;
    out.duplicate.vector.push_back(value.get<float>());
  }
  const Json kept_id = kept.value("id", Json());
  const Json kept_content = kept.value("content", Json());
  if (!kept_id.is_string() || !(kept_content.is_string() || kept_content.is_null())) return std::nullopt;
  out.kept.id = kept_id.get<std::string>();
  if (kept_content.is_string()) out.kept.content = kept_content.get<std::string>();
  out.kept.metadata = kept.value("metadata", Json::object());
  return out;
}

struct PutBackIndex {
  std::shared_ptr<elasticsearch::Elasticsearch> client;
  std::string name;
};

void ensure_put_back_index(const PutBackIndex& index) {
  const auto& indices = index.client->indices();
  utils::create_index_unless_present(indices, index.name,
                                     Json{{"mappings", {{"properties", PUT_BACK_INDEX_PROPERTIES}}}},
                                     [&] { utils::require_mapped_properties(indices, index.name, PUT_BACK_INDEX_PROPERTIES); });
}

}  // namespace

host::Task<void> ElasticsearchMemoryMaintenanceScanner::record_duplicate_put_back(DuplicatePutBack record) {
  PutBackIndex index{_client, _collection_name + PUT_BACK_INDEX_SUFFIX};
  co_await host::to_thread([index, id = record.duplicate.id, document = document_of(record)] {
    ensure_put_back_index(index);
    (void)index.client->index({.index = index.name, .id = id, .document = document});
  });
}

host::Task<std::vector<DuplicatePutBack>> ElasticsearchMemoryMaintenanceScanner::load_duplicate_put_backs(int limit) {
  if (limit < 1) throw host::ValueError("limit must be at least 1");
  PutBackIndex index{_client, _collection_name + PUT_BACK_INDEX_SUFFIX};
  const Json body{{"query", {{"match_all", Json::object()}}}, {"sort", Json::array({Json{{"duplicate_id", "asc"}}})},
                  {"size", limit}};
  std::optional<Json> response;
  try {
    response = co_await host::to_thread(
        [index, body] { return index.client->search({.index = index.name, .body = body}).body; });
  } catch (const elasticsearch::NotFoundError& error) {
    // No record was ever kept: the index is made with the first.
    const Json& body = error.body();
    const bool no_index = body.is_object() && body.contains("error") && body["error"].is_object() &&
                          body["error"].value("type", "") == "index_not_found_exception";
    if (!no_index) throw;
  }
  std::vector<DuplicatePutBack> records;
  if (!response) co_return records;
  const Json& answer = response_as_dict(*response);
  const Json outer = answer.value("hits", Json());
  const Json hits = outer.is_object() ? outer.value("hits", Json()) : Json();
  if (!hits.is_array()) throw host::ValueError("Elasticsearch dedupe put-back search returned invalid hits");
  for (const Json& hit : hits) {
    if (std::optional<DuplicatePutBack> record = record_of(hit)) records.push_back(std::move(*record));
  }
  co_return records;
}

host::Task<void> ElasticsearchMemoryMaintenanceScanner::drop_duplicate_put_back(std::string duplicate_id) {
  PutBackIndex index{_client, _collection_name + PUT_BACK_INDEX_SUFFIX};
  co_await host::to_thread([index, duplicate_id] {
    try {
      (void)index.client->delete_({.index = index.name, .id = duplicate_id});
    } catch (const elasticsearch::NotFoundError&) {
      // None kept (or the index never made): nothing to forget.
    }
  });
}

}  // namespace vesk_memory::memory_maintenance
