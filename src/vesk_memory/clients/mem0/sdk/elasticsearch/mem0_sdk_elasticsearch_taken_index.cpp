// ElasticsearchDB's hold on its memory index: the taken-index alias every read and write goes
// through, and the check made again when an answer says the alias names no index any more.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "elasticsearch/elasticsearch.hpp"
#include "elasticsearch/helpers.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/library_cause.hpp"
#include "mem0/vector_stores/embedder_record.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_detail.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_fields.hpp"

namespace vesk_memory::clients {

using host::Json;

namespace {

// Whether an Elasticsearch error answer is of the error `type`.
bool says(const Json& body, std::string_view type) {
  const Json* error = body.is_object() && body.contains("error") ? &body["error"] : nullptr;
  return error != nullptr && error->is_object() && error->value("type", "") == type;
}

// Elasticsearch's own answer that an index (or alias) does not exist.
bool says_no_index(const Json& body) { return says(body, "index_not_found_exception"); }

// Elasticsearch's security refusing the key an action for want of an index privilege (403
// security_exception); a 403 for a write block (cluster_block_exception) is not one.
bool says_unauthorized(const Json& body) { return says(body, "security_exception"); }

// A bulk refusal whose failed items each failed with the error `type` (the index does not
// exist; security refused the key): nothing was written.
bool bulk_says(const elasticsearch::helpers::BulkIndexError& failure, std::string_view type) {
  if (failure.errors().empty()) return false;
  for (const Json& item : failure.errors()) {
    if (!item.is_object() || item.empty()) return false;
    const Json& outcome = item.begin().value();
    if (!outcome.is_object() || !says(Json{{"error", outcome.value("error", Json())}}, type)) return false;
  }
  return true;
}

// A security refusal of the action that makes a missing index for a write: the index is gone.
bool refuses_making_the_index(const Json& body) {
  const Json error = _as_dict(_as_dict(body).value("error", Json()));
  return error.value("reason", std::string()).find("[indices:admin/auto_create]") != std::string::npos;
}

// The index an answer names: its "_index" (a document's answer), or its error's "index" (a
// document missing for an update); null when it names none.
Json index_of_answer(const Json& body) {
  if (!body.is_object()) return Json();
  if (body.contains("_index")) return body["_index"];
  const Json error = _as_dict(body.value("error", Json()));
  return error.value("index", Json());
}

// What a security refusal says is missing: the privileges it names ("... this action is granted
// by the index privileges [manage,all]"), else its whole reason.
std::string missing_privilege(const Json& body) {
  const Json error = _as_dict(_as_dict(body).value("error", Json()));
  const std::string reason = error.value("reason", std::string());
  constexpr std::string_view GRANTED_BY = "granted by the index privileges [";
  const auto at = reason.find(GRANTED_BY);
  if (at == std::string::npos) return reason.empty() ? std::string("an index privilege") : reason;
  const auto start = at + GRANTED_BY.size();
  const auto end = reason.find(']', start);
  return "one of the index privileges [" + reason.substr(start, end == std::string::npos ? end : end - start) + "]";
}

// The privileges a security refusal names, in the library's words: only names of privileges
// (lower-case words), never the rest of the server's reason.
std::string privileges_in_own_words(const Json& body) {
  const std::string named = missing_privilege(body);
  const auto open = named.find('[');
  const auto close = named.find(']', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return "an index privilege";
  std::string kept;
  std::string word;
  for (char c : named.substr(open + 1, close - open - 1) + ",") {
    if (c == ',') {
      if (!word.empty()) kept += (kept.empty() ? "" : ",") + word;
      word.clear();
    } else if ((c >= 'a' && c <= 'z') || c == '_') {
      word += c;
    } else {
      return "an index privilege";
    }
  }
  return kept.empty() ? std::string("an index privilege") : "one of the index privileges [" + kept + "]";
}

[[noreturn]] void raise_refusal_named(const elasticsearch::AuthorizationException& refusal, const std::string& index) {
  throw host::with_library_cause(refusal, "the Elasticsearch key lacks " + privileges_in_own_words(refusal.body()) +
                                              " on index '" + index + "'");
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

void es_detail::raise_key_refused(const Json& body, const std::string& index) {
  try {
    elasticsearch::raise_api_error(403, body, {});
  } catch (const elasticsearch::AuthorizationException& refusal) {
    raise_refusal_named(refusal, index);
  }
}

std::string ElasticsearchDB::_taken_target(bool writing) {
  {
    std::lock_guard lock(_taken_mutex);
    if (_taken) return _by_name ? _config.collection_name : _taken_alias();
  }
  if (writing && !es_detail::memory_index_exists(_client->indices(), _config.collection_name)) {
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
  std::lock_guard lock(_taken_mutex);
  return _by_name ? _config.collection_name : _taken_alias();
}

std::string ElasticsearchDB::_read_target() const {
  std::lock_guard lock(_taken_mutex);
  return _taken && !_by_name ? _taken_alias() : _config.collection_name;
}

ElasticsearchDB::MemoryTarget ElasticsearchDB::_write_target() const {
  std::lock_guard lock(_taken_mutex);
  // Before any index was taken, through the alias too: refused, never made by the write.
  if (_by_name) return {.name = _config.collection_name, .require_alias = false};
  return {.name = _taken_alias(), .require_alias = true};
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
  bool by_name = false;
  {
    std::lock_guard lock(_taken_mutex);
    by_name = _by_name;
  }
  if (!by_name && !aliases.contains(_taken_alias())) {
    // The alias names one index: moved here from any index it stood on before (one the collection
    // name left).
    try {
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
    } catch (const elasticsearch::AuthorizationException& refusal) {
      if (!says_unauthorized(refusal.body())) throw;
      _go_by_name(index, refusal);
      return;
    }
  }
  std::lock_guard lock(_taken_mutex);
  _taken = index;
  _taken_checked_at = std::chrono::steady_clock::now();
}

void ElasticsearchDB::_go_by_name(const std::string& index, const elasticsearch::ApiError& refusal) {
  bool first = false;
  {
    std::lock_guard lock(_taken_mutex);
    first = !_by_name;
    _by_name = true;
    _taken = index;
    _taken_checked_at = std::chrono::steady_clock::now();
  }
  if (!first) return;
  es_detail::logger()->warning(
      "mem0_sdk_elasticsearch_taken_index_refused collection=%s index=%s alias=%s missing=%s: the key may not use "
      "the alias, so this store reads and writes by the collection name, as before, its writes without require_alias. "
      "Its layout and embedder record are still checked, at the start, at every read that meets another index and "
      "once a minute; but an index deleted under the running manager is not caught at the write: Elasticsearch makes "
      "it anew for the write, with a dynamic mapping, where the key holds the create_index, auto_configure or manage "
      "privilege on the collection (without them it refuses the write). Grant the key read, write, "
      "view_index_metadata and manage on '%s' (a pattern '%s*' covers both names) to have every write checked.",
      _config.collection_name, index, _taken_alias(), missing_privilege(refusal.body()), _taken_alias(),
      _config.collection_name);
}

void ElasticsearchDB::recheck_index_every(std::chrono::milliseconds interval) {
  std::lock_guard lock(_taken_mutex);
  _recheck_interval = interval;
}

void ElasticsearchDB::_recheck_taken_index_if_due() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(_taken_mutex);
    if (!_taken || now - _taken_checked_at < _recheck_interval) return;
  }
  _recheck_taken_index(/*only_if_moved=*/false);
}

void ElasticsearchDB::_recheck_taken_index(bool only_if_moved) {
  std::string taken;
  bool by_name = false;
  {
    std::lock_guard lock(_taken_mutex);
    if (!_taken) return;
    _taken_checked_at = std::chrono::steady_clock::now();
    taken = *_taken;
    by_name = _by_name;
  }
  // Through the alias: the index this store took, whatever the collection name says now (an
  // index gone or replaced is the next answer's to find). By name, what the name stands for.
  const std::string held_by = by_name ? _config.collection_name : _taken_alias();
  CollectionNow held;
  try {
    held = read_collection(*_client, held_by);
  } catch (const host::Exception&) {
    return;  // not read now: read again at the next interval; the operation meets any change itself
  }
  if (held.index.empty()) return;
  const std::string store = "The Elasticsearch memory index '" + _config.collection_name + "' (index '" + taken +
                            "', which this store took)";
  const auto why = unfit(held, _config.embedding_model_dims, _embedder.held(), _embedder.written_already());
  if (held.index == taken) {
    // Still on the index taken: an answer naming another came from elsewhere, and the caller
    // reads it as such.
    if (!why || only_if_moved) return;
    throw MemoryIndexChangedError(store + " changed: " + *why +
                                  ". Nothing was read or written. Restore the store's record (or its index from a "
                                  "snapshot); a manager configured for the index as it is now takes it when started.");
  }
  if (why) {
    throw MemoryIndexChangedError(store + " was replaced: '" + held_by + "' now names index '" + held.index +
                                  "', and " + *why +
                                  ". Restore the store's index, or point '" + held_by +
                                  "' back at it; a manager configured for the new index takes it when started.");
  }
  // Moved to an index of the store's layout and record (an operator's move of a migrated index):
  // taken as the collection's new index is.
  es_detail::logger()->warning("mem0_sdk_elasticsearch_index_taken_again collection=%s index=%s previous=%s",
                               _config.collection_name, held.index, taken);
  {
    std::lock_guard lock(_taken_mutex);
    _taken = held.index;
  }
  _fields->forget();
}

void ElasticsearchDB::_answered_from(const Json& answer_index) {
  if (!answer_index.is_string()) return;
  {
    std::lock_guard lock(_taken_mutex);
    if (!_taken || answer_index.get_ref<const std::string&>() == *_taken) return;
  }
  // An answer from another index than the one taken: the alias (or the name) may have moved.
  _recheck_taken_index(/*only_if_moved=*/true);
}

void ElasticsearchDB::_answered_from_hits(const Json& answer) {
  const Json* hits = answer.is_object() && answer.contains("hits") ? &answer["hits"] : nullptr;
  hits = hits != nullptr && hits->is_object() && hits->contains("hits") ? &(*hits)["hits"] : nullptr;
  if (hits == nullptr || !hits->is_array()) return;
  for (const Json& hit : *hits) {
    if (hit.is_object() && hit.contains("_index")) {
      _answered_from(hit["_index"]);
      return;  // one index answers a search of one index
    }
  }
}

void ElasticsearchDB::_landed_in(const Json& answer_index, const std::vector<std::string>& ids) {
  try {
    _answered_from(answer_index);
  } catch (const MemoryIndexChangedError& error) {
    // The write went where the moved alias led: it stands in that index, which this store does
    // not read, and never in the store's own.
    if (ids.empty()) throw;
    std::string named;
    for (const std::string& id : ids) named += (named.empty() ? "" : ", ") + id;
    MemoryIndexChangedError landed(error.message() + " The write of " + named + " reached index '" +
                                   answer_index.get<std::string>() +
                                   "' before this was found: it was applied there, not in this store's index.");
    landed.set_cause(std::current_exception());
    throw landed;
  }
}

void ElasticsearchDB::_on_taken_index(bool writing, const std::function<void(const std::string&)>& operation) {
  const std::string target = _taken_target(writing);
  _recheck_taken_index_if_due();
  bool taken = false;
  {
    std::lock_guard lock(_taken_mutex);
    taken = _taken.has_value();
  }
  try {
    operation(target);
    return;
  } catch (const elasticsearch::AuthorizationException& refusal) {
    if (!says_unauthorized(refusal.body())) throw;
    // By name, the key may not do this at all: the refusal, its privileges named.
    if (target != _taken_alias()) raise_refusal_named(refusal, target);
    // The key may not use the alias (no privilege on its name): by the collection name instead.
    _go_by_name(_taken_index_name(), refusal);
  } catch (const elasticsearch::NotFoundError& error) {
    if (!says_no_index(error.body())) {
      // A document not found there, or missing for an update: in the index taken, the
      // answer stands; in another, that index is checked at once, and once taken asked again.
      const std::string before = _taken_index_name();
      _answered_from(index_of_answer(error.body()));
      if (_taken_index_name() == before) throw;
      operation(_taken_target(writing));
      return;
    }
    // Before any index was taken (none made yet) the answer is the caller's as it is.
    if (!taken) throw;
    _retake_after(std::current_exception());
  } catch (const elasticsearch::helpers::BulkIndexError& error) {
    const Json refusal =
        bulk_says(error, "security_exception")
            ? Json{{"error", error.errors().front().begin().value().value("error", Json())}, {"status", 403}}
            : Json();
    if (!refusal.is_null() && refuses_making_the_index(refusal)) {
      // By name, the index is missing and the key may not make it: the index is checked again.
      _retake_after(std::current_exception());
    } else if (!refusal.is_null()) {
      // By name too: the key may not write here at all, which the refusal names; nothing was written.
      if (target != _taken_alias()) es_detail::raise_key_refused(refusal, target);
      _go_by_name(_taken_index_name(), elasticsearch::AuthorizationException(error.message(), refusal));
    } else if (bulk_says(error, "index_not_found_exception")) {
      _retake_after(std::current_exception());
    } else {
      throw;
    }
  }
  operation(_taken_target(writing));
}

std::string ElasticsearchDB::_taken_index_name() const {
  std::lock_guard lock(_taken_mutex);
  return _taken.value_or(_config.collection_name);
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
