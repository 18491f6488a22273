// ElasticsearchDB's record of the embedder that wrote the index, kept in the mapping's "_meta".
#include <utility>

#include "elasticsearch/elasticsearch.hpp"
#include "vesk_core/outside_text.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_detail.hpp"

namespace vesk_memory::clients {
host::Json es_detail::mapping_meta(const host::Json& mapping, const std::string& index) {
  if (!mapping.is_object() || mapping.empty()) return host::Json::object();
  auto entry = mapping.find(index);
  if (entry == mapping.end()) entry = mapping.begin();
  if (!entry->is_object()) return host::Json::object();
  const auto mappings = entry->find("mappings");
  if (mappings == entry->end() || !mappings->is_object()) return host::Json::object();
  const auto meta = mappings->find("_meta");
  return meta != mappings->end() && meta->is_object() ? *meta : host::Json::object();
}

std::string ElasticsearchDB::embedder_store_name() const {
  return "The Elasticsearch index '" + _config.collection_name + "'";
}

bool ElasticsearchDB::embedder_recorded(const mem0::EmbedderRecord& embedder) {
  // Read at every taking: another process may have recorded it since.
  host::Json meta = host::Json::object();
  try {
    meta = es_detail::mapping_meta(_client->indices().get_mapping({.index = _config.collection_name}).body, _config.collection_name);
  } catch (const elasticsearch::NotFoundError&) {
    // No index yet: its first write makes it and records the embedder.
  }
  std::optional<host::Json> recorded;
  if (const auto found = meta.find(EMBEDDER_META_KEY); found != meta.end()) recorded = *found;
  {
    std::lock_guard lock(_embedder_mutex);
    _meta_read = std::move(meta);
  }
  _embedder.loaded(std::move(recorded));
  return _embedder.recorded(embedder_store_name(), embedder);
}

std::vector<mem0::WholeRow> ElasticsearchDB::sample_rows(std::size_t count) {
  std::vector<mem0::WholeRow> rows;
  if (count == 0) return rows;
  host::Json answer;
  try {
    answer = _client->search({.index = _config.collection_name,
                              .body = {{"size", count}, {"query", {{"match_all", host::Json::object()}}}}})
                 .body;
  } catch (const elasticsearch::NotFoundError&) {
    return rows;  // no index: no rows
  }
  for (const mem0::OutputData& row : es_detail::rows_of(answer, static_cast<std::int64_t>(count), std::nullopt)) {
    if (auto whole = get_whole(row.id)) rows.push_back(std::move(whole->row));
  }
  return rows;
}

void ElasticsearchDB::use_embedder(const mem0::EmbedderRecord& embedder, bool record_now) {
  _embedder.claim(embedder_store_name(), embedder);
  if (record_now) _record_embedder_if_unwritten();
}

void ElasticsearchDB::_record_embedder_if_unwritten() {
  if (_embedder_record_refused) return;
  const std::optional<host::Json> record = _embedder.unwritten();
  if (!record) return;
  host::Json meta;
  {
    std::lock_guard lock(_embedder_mutex);
    meta = _meta_read;
  }
  meta[EMBEDDER_META_KEY] = *record;
  try {
    // Elasticsearch replaces the whole "_meta" with the one sent: the entries read are sent back.
    // On the index the store took: a record never lands on an index that replaced it. A key
    // refused the alias records it by the collection name, as its other writes go.
    _on_taken_index(/*writing=*/true, [&](const std::string& target) {
      _client->indices().put_mapping({.index = target, .body = host::Json{{"_meta", meta}}});
    });
  } catch (const elasticsearch::AuthorizationException& refusal) {
    const host::Json error = _as_dict(_as_dict(refusal.body()).value("error", host::Json()));
    if (error.value("type", "") != "security_exception") throw;
    // A key without the manage privilege never records it: not asked again, one warning.
    if (!_embedder_record_refused.exchange(true)) {
      es_detail::logger()->warning(
          "mem0_sdk_elasticsearch_embedder_record_refused index=%s cause=%s: the key may not put the index's "
          "mapping, so this store's embedder is not recorded and not asked again; its memories are written all the "
          "same, but a manager of another embedder is not refused this index. Grant the key the manage privilege on "
          "'%s' to have the embedder recorded.",
          _config.collection_name, vesk_core::failure_cause(refusal), _config.collection_name);
    }
    return;
  } catch (const host::Exception& e) {
    // The memory's own write goes on: a store without its record is taken as before.
    es_detail::logger()->warning(
        "mem0_sdk_elasticsearch_embedder_record_failed index=%s error_type=%s cause=%s; the next write records it",
        _config.collection_name, e.class_name(), vesk_core::failure_cause(e));
    return;
  }
  _embedder.written(*record);
  std::lock_guard lock(_embedder_mutex);
  _meta_read = std::move(meta);
}

}  // namespace vesk_memory::clients
