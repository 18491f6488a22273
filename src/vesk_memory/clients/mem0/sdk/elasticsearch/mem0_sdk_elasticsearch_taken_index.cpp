// ElasticsearchDB's hold on its memory index: the taken-index alias every read and write goes
// through, and the check made again when an answer says the alias names no index any more.
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "elasticsearch/elasticsearch.hpp"
#include "elasticsearch/helpers.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "mem0/vector_stores/embedder_record.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_detail.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_fields.hpp"

namespace vesk_memory::clients {

using host::Json;

namespace {

// Elasticsearch's own answer that an index (or alias) does not exist.
bool says_no_index(const Json& body) {
  const Json* error = body.is_object() && body.contains("error") ? &body["error"] : nullptr;
  return error != nullptr && error->is_object() && error->value("type", "") == "index_not_found_exception";
}

// A bulk refusal whose failed items each say their index does not exist: nothing was written.
bool bulk_says_no_index(const elasticsearch::helpers::BulkIndexError& failure) {
  if (failure.errors().empty()) return false;
  for (const Json& item : failure.errors()) {
    if (!item.is_object() || item.empty()) return false;
    const Json& outcome = item.begin().value();
    if (!outcome.is_object() || !says_no_index(Json{{"error", outcome.value("error", Json())}})) return false;
  }
  return true;
}

// What the collection name stands for now.
struct CollectionNow {
  std::string index;  // the index behind it; "" when there is none
  Json mappings = Json::object();
};

CollectionNow read_collection(const elasticsearch::Elasticsearch& client, const std::string& collection) {
  Json mapping;
  try {
    mapping = _as_dict(client.indices().get_mapping({.index = collection}).body);
  } catch (const elasticsearch::NotFoundError& error) {
    if (!says_no_index(error.body())) throw;
    return {};
  }
  if (mapping.size() != 1) {
    throw host::ValueError("The Elasticsearch collection '" + collection + "' names " + std::to_string(mapping.size()) +
                           " indexes; a memory store is one index");
  }
  return {.index = mapping.begin().key(), .mappings = _as_dict(mapping.begin().value().value("mappings", Json()))};
}

// Why `now` is not the store's index, or nothing when it has the store's layout and record.
std::optional<std::string> unfit(const CollectionNow& now, std::int64_t dims, const std::optional<Json>& held,
                                 bool held_written) {
  const Json properties = _as_dict(now.mappings.value("properties", Json()));
  const Json vector = _as_dict(properties.value("vector", Json()));
  const std::string type = vector.value("type", std::string());
  if (type != "dense_vector") {
    return type.empty() ? "it maps no 'vector' field (an index Elasticsearch made by itself for a write, or another "
                          "program's)"
                        : "its 'vector' field is a '" + type +
                              "' field, not a dense vector (an index Elasticsearch made by itself for a write)";
  }
  if (vector.value("dims", Json()) != Json(dims)) {
    return "its vectors are " + vector.value("dims", Json()).dump() + " wide, not " + std::to_string(dims);
  }
  const Json meta = _as_dict(now.mappings.value("_meta", Json()));
  const auto found = meta.find(EMBEDDER_META_KEY);
  if (!held) return std::nullopt;  // no engine took this store: no record to compare
  const std::optional<mem0::EmbedderRecord> mine = mem0::EmbedderRecord::from_json(*held);
  if (found == meta.end()) {
    // A store whose record is not written yet takes an index without one, as it did at first.
    if (!held_written) return std::nullopt;
    return "it records no embedder, and this store's index recorded " + (mine ? mine->describe() : held->dump());
  }
  const std::optional<mem0::EmbedderRecord> theirs = mem0::EmbedderRecord::from_json(*found);
  if (theirs && mine && theirs->same_vectors_as(*mine)) return std::nullopt;
  return "it records the embedder " + (theirs ? theirs->describe() : std::string("of a record that cannot be read")) +
         ", not this store's " + (mine ? mine->describe() : held->dump());
}

}  // namespace

std::string ElasticsearchDB::_taken_target(bool writing) {
  {
    std::lock_guard lock(_taken_mutex);
    if (_taken) return _taken_alias();
  }
  if (writing && !_client->indices().exists({.index = _config.collection_name})) {
    // Never made yet (auto_create_index off): made now with the store's layout, not by the write.
    create_index();
  }
  try {
    _take_index();
  } catch (const elasticsearch::NotFoundError& error) {
    // Never made (auto_create_index off): a read asks the collection name as it is.
    if (writing || !says_no_index(error.body())) throw;
    return _config.collection_name;
  }
  return _taken_alias();
}

std::string ElasticsearchDB::_read_target() const {
  std::lock_guard lock(_taken_mutex);
  return _taken ? _taken_alias() : _config.collection_name;
}

void ElasticsearchDB::_take_index() {
  const auto& indices = _client->indices();
  const Json named = _as_dict(indices.get_alias({.index = _config.collection_name}).body);
  if (named.size() != 1) {
    throw host::ValueError("The Elasticsearch collection '" + _config.collection_name + "' names " +
                           std::to_string(named.size()) + " indexes; a memory store is one index");
  }
  const std::string index = named.begin().key();
  const Json aliases = _as_dict(_as_dict(named.begin().value()).value("aliases", Json()));
  if (!aliases.contains(_taken_alias())) {
    // The alias names one index: moved here from any index it stood on before (one the collection
    // name left).
    Json actions = Json::array();
    try {
      const Json holders = _as_dict(indices.get_alias({.index = _taken_alias()}).body);
      for (const auto& [holder, ignored] : holders.items()) {
        if (holder != index) actions.push_back({{"remove", {{"index", holder}, {"alias", _taken_alias()}}}});
      }
    } catch (const elasticsearch::NotFoundError& error) {
      if (!says_no_index(error.body())) throw;
    }
    actions.push_back({{"add", {{"index", index}, {"alias", _taken_alias()}}}});
    indices.update_aliases({{"actions", std::move(actions)}});
  }
  std::lock_guard lock(_taken_mutex);
  _taken = index;
  _taken_checked_at = std::chrono::steady_clock::now();
}

void ElasticsearchDB::recheck_index_every(std::chrono::milliseconds interval) {
  std::lock_guard lock(_taken_mutex);
  _recheck_interval = interval;
}

void ElasticsearchDB::_recheck_taken_index_if_due() {
  const auto now = std::chrono::steady_clock::now();
  std::string taken;
  {
    std::lock_guard lock(_taken_mutex);
    if (!_taken || now - _taken_checked_at < _recheck_interval) return;
    _taken_checked_at = now;
    taken = *_taken;
  }
  // Through the alias: the index this store took, whatever the collection name says now (an
  // index gone or replaced is the next answer's to find).
  CollectionNow held;
  try {
    held = read_collection(*_client, _taken_alias());
  } catch (const host::Exception&) {
    return;  // not read now: read again at the next interval; the operation meets any change itself
  }
  if (held.index.empty()) return;
  if (const auto why = unfit(held, _config.embedding_model_dims, _embedder.held(), _embedder.written_already())) {
    throw MemoryIndexChangedError("The Elasticsearch memory index '" + _config.collection_name + "' (index '" + taken +
                                  "', which this store took) changed: " + *why +
                                  ". Nothing was read or written. Restore the store's record (or its index from a "
                                  "snapshot); a manager configured for the index as it is now takes it when started.");
  }
}

void ElasticsearchDB::_on_taken_index(bool writing, const std::function<void(const std::string&)>& operation) {
  const std::string target = _taken_target(writing);
  _recheck_taken_index_if_due();
  try {
    operation(target);
    return;
  } catch (const elasticsearch::NotFoundError& error) {
    // Before any index was taken (none made yet) the answer is the caller's as it is.
    if (!says_no_index(error.body()) || target != _taken_alias()) throw;
    _retake_after(std::current_exception());
  } catch (const elasticsearch::helpers::BulkIndexError& error) {
    if (!bulk_says_no_index(error)) throw;
    _retake_after(std::current_exception());
  }
  operation(target);
}

void ElasticsearchDB::_retake_after(const std::exception_ptr& failure) {
  std::string taken;
  {
    std::lock_guard lock(_taken_mutex);
    taken = _taken.value_or(_config.collection_name);
  }
  const CollectionNow now = read_collection(*_client, _config.collection_name);
  const std::string store = "The Elasticsearch memory index '" + _config.collection_name + "'";
  if (now.index.empty()) {
    MemoryIndexChangedError error(
        store + " (index '" + taken +
        "', which this store took) is gone: it was deleted, or its node came back without it. Nothing was read or "
        "written. Restore it from a snapshot; or, to begin an empty store, restart the manager, which creates it "
        "anew.");
    error.set_cause(failure);
    throw error;
  }
  if (const auto why = unfit(now, _config.embedding_model_dims, _embedder.held(), _embedder.written_already())) {
    MemoryIndexChangedError error(
        store + " was replaced: it now names index '" + now.index + "' instead of '" + taken + "', which this store took, and " +
        *why + ". Nothing was read or written. Restore the store's index, or point the collection name back at it; "
        "a manager configured for the new index takes it when started.");
    error.set_cause(failure);
    throw error;
  }
  // The store's own layout and record under the name (an online migration moved it): taken.
  es_detail::logger()->warning("mem0_sdk_elasticsearch_index_taken_again collection=%s index=%s previous=%s",
                               _config.collection_name, now.index, taken);
  _take_index();
  _fields->forget();
}

}  // namespace vesk_memory::clients
