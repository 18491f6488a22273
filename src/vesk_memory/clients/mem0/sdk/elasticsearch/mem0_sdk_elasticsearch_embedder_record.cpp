// ElasticsearchDB's record of the embedder that wrote the index, kept in the mapping's "_meta".
#include <utility>

#include "elasticsearch/elasticsearch.hpp"
#include "vesk_core/outside_text.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_detail.hpp"

namespace vesk_memory::clients {
namespace {

// The "_meta" of the index a mapping answer describes: the entry of `collection_name`, else the
// first (the name is an alias of another index after a migration).
host::Json mapping_meta(const host::Json& mapping, const std::string& collection_name) {
  if (!mapping.is_object() || mapping.empty()) return host::Json::object();
  auto entry = mapping.find(collection_name);
  if (entry == mapping.end()) entry = mapping.begin();
  if (!entry->is_object()) return host::Json::object();
  const auto mappings = entry->find("mappings");
  if (mappings == entry->end() || !mappings->is_object()) return host::Json::object();
  const auto meta = mappings->find("_meta");
  return meta != mappings->end() && meta->is_object() ? *meta : host::Json::object();
}

}  // namespace

void ElasticsearchDB::use_embedder(const mem0::EmbedderRecord& embedder) {
  host::Json meta = host::Json::object();
  try {
    meta = mapping_meta(_client->indices().get_mapping({.index = _config.collection_name}).body, _config.collection_name);
  } catch (const elasticsearch::NotFoundError&) {
    // No index yet: its first write makes it and records the embedder.
  }
  std::optional<host::Json> recorded;
  if (const auto found = meta.find(EMBEDDER_META_KEY); found != meta.end()) recorded = *found;
  const std::string store = "The Elasticsearch index '" + _config.collection_name + "'";
  mem0::require_same_embedder(store, recorded, embedder);
  if (recorded) return;
  std::lock_guard lock(_embedder_mutex);
  // Another engine of this process took the index first, its record not written yet.
  if (_embedder_unwritten) mem0::require_same_embedder(store, _embedder_unwritten->to_json(), embedder);
  _embedder_unwritten = embedder;
  _meta_read = std::move(meta);
}

void ElasticsearchDB::_record_embedder_if_unwritten() {
  host::Json meta;
  {
    std::lock_guard lock(_embedder_mutex);
    if (!_embedder_unwritten) return;
    meta = _meta_read;
    meta[EMBEDDER_META_KEY] = _embedder_unwritten->to_json();
  }
  try {
    // Elasticsearch replaces the whole "_meta" with the one sent: the entries read are sent back.
    _client->indices().put_mapping({.index = _config.collection_name, .body = host::Json{{"_meta", meta}}});
  } catch (const host::Exception& e) {
    // The memory's own write goes on: a store without its record is taken as before.
    es_detail::logger()->warning(
        "mem0_sdk_elasticsearch_embedder_record_failed index=%s error_type=%s cause=%s; the next write records it",
        _config.collection_name, e.class_name(), vesk_core::failure_cause(e));
    return;
  }
  std::lock_guard lock(_embedder_mutex);
  _embedder_unwritten.reset();
  _meta_read = std::move(meta);
}

}  // namespace vesk_memory::clients
