// ElasticsearchDB: construction, index layout and collection management, document writes.
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "elasticsearch/elasticsearch.hpp"
#include "host/errors.hpp"
#include "host/json_fields.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/uuid.hpp"
#include "http/delivery.hpp"
#include "http/errors.hpp"
#include "mem0/utils/kwargs.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/elasticsearch_node.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_config.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_detail.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_fields.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_companions.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_date_texts.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_write_checks.hpp"
#include "vesk_core/outside_text.hpp"
#include "vesk_memory/utils/elasticsearch_index.hpp"

namespace vesk_memory::clients {

using host::Json;

namespace es_detail {

const std::string_view RETRIEVED_AT_SCRIPT =
    "if (ctx._source.metadata == null) { ctx._source.metadata = new HashMap(); } if "
    "(!ctx._source.metadata.containsKey(params.key) || ctx._source.metadata[params.key] == null) { "
    "ctx._source.metadata[params.key] = params.value; } else { try { def existing = "
    "ZonedDateTime.parse(ctx._source.metadata[params.key].toString()).toInstant(); def incoming = "
    "ZonedDateTime.parse(params.value).toInstant(); if (!existing.isAfter(incoming)) { "
    "ctx._source.metadata[params.key] = params.value; } } catch (Exception ignored) { "
    "ctx._source.metadata[params.key] = params.value; } }";

const std::string_view METADATA_UPDATE_SCRIPT =
    "if (params.has_vector) { ctx._source.vector = params.vector; } if (params.has_payload) { def "
    "stored_retrieved_at = null; if (ctx._source.metadata != null && "
    "ctx._source.metadata.containsKey(params.key)) { stored_retrieved_at = "
    "ctx._source.metadata[params.key]; } ctx._source.metadata = new HashMap(params.payload); if "
    "(params.companions != null) { ctx._source.putAll(params.companions); } if (stored_retrieved_at != "
    "null) { if (!ctx._source.metadata.containsKey(params.key) || "
    "ctx._source.metadata[params.key] == null) { ctx._source.metadata[params.key] = "
    "stored_retrieved_at; } else { try { def existing = "
    "ZonedDateTime.parse(stored_retrieved_at.toString()).toInstant(); def incoming = "
    "ZonedDateTime.parse(ctx._source.metadata[params.key].toString()).toInstant(); if "
    "(existing.isAfter(incoming)) { ctx._source.metadata[params.key] = stored_retrieved_at; } } "
    "catch (Exception ignored) { ctx._source.metadata[params.key] = stored_retrieved_at; } } } }";

const std::shared_ptr<vesk_core::Logger>& logger() {
  static const auto instance =
      vesk_core::LoggerManager().get_logger("vesk_memory.clients.mem0.sdk.mem0_sdk_elasticsearch");
  return instance;
}

}  // namespace es_detail

namespace {

using es_detail::logger;

bool is_set(const host::Value* value) { return value != nullptr && host::truthy(*value); }

// A write counts as done only when its answer says so: an answer without the stated "result"
// (an empty or null body, a number) or with another one raises, so a memory still stored is
// never reported changed or gone. Elasticsearch's own answer not understood is marked so: the
// node took the write, which may stand.
void require_write_result(const elasticsearch::ApiResponse& answer, std::string_view operation,
                          const std::string& vector_id, std::initializer_list<std::string_view> done) {
  elasticsearch::read_success_answer(answer.meta.headers, [&] {
    const std::string what = "Elasticsearch " + std::string(operation) + " answer";
    const std::string result = host::json_field<std::string>(answer.body, "result", what);
    for (std::string_view accepted : done) {
      if (result == accepted) return;
    }
    throw host::ValueError("Elasticsearch " + std::string(operation) + " of " + vector_id + " answered result '" +
                           result + "'");
  });
}

// The kNN candidate multiplier of the settings, read as Python's int() reads it, within the
// range Elasticsearch can ever accept.
std::int64_t checked_num_candidates_multiplier(const Json& settings) {
  const Json& value = settings.contains("num_candidates_multiplier") ? settings["num_candidates_multiplier"]
                                                                     : DEFAULT_KNN_SEARCH_DEFAULTS()["num_candidates_multiplier"];
  const auto refuse = [&] {
    return host::ValueError("num_candidates_multiplier must be a whole number from 1 to " +
                            std::to_string(MAX_NUM_CANDIDATES_MULTIPLIER) + ", not " + host::py_repr(value));
  };
  const auto in_range = [](long double number) { return number >= 1 && number < MAX_NUM_CANDIDATES_MULTIPLIER + 1; };
  // Compared before any conversion: a float such as 1e39 has no 64-bit integer value.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(MAX_NUM_CANDIDATES_MULTIPLIER)
                                   : !in_range(value.get<std::int64_t>()))
      throw refuse();
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || !in_range(number)) throw refuse();
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    const std::optional<long long> number = host::try_py_int(value.get<std::string>());
    if (!number) throw refuse();
    if (!in_range(static_cast<long double>(*number))) throw refuse();
    return *number;
  }
  throw refuse();
}

// Sets body.mappings.properties.vector.dims, creating missing levels. A level that is there
// but is no mapping cannot take the dimension: host::AttributeError, before any request.
void force_vector_dims(Json& body, std::int64_t dims) {
  Json* node = &body;
  for (const char* key : {"mappings", "properties", "vector"}) {
    if (!node->contains(key)) (*node)[key] = Json::object();
    node = &(*node)[key];
    if (!node->is_object()) {
      throw host::in_own_words(host::AttributeError(std::string("'") + std::string(host::py_type_name(*node)) +
                                 "' object has no attribute 'setdefault'"));
    }
  }
  (*node)["dims"] = dims;
}

// The vector field's "similarity" in a create body (Elasticsearch's default, cosine, when it
// names none).
std::string vector_similarity_of(const Json& body) {
  const Json* node = &body;
  for (const char* key : {"mappings", "properties", "vector", "similarity"}) {
    if (!node->is_object() || !node->contains(key)) return std::string(DEFAULT_VECTOR_SIMILARITY);
    node = &(*node)[key];
  }
  return node->is_string() ? node->get<std::string>() : std::string(DEFAULT_VECTOR_SIMILARITY);
}

std::string host_url(const ElasticsearchConfig& config) {
  const std::optional<std::string> port = config.port ? std::optional(std::to_string(*config.port)) : std::nullopt;
  return elasticsearch_node_url(config.host.value_or("None"), port, config.use_ssl);
}

http::Headers headers_of(const Json& headers) {
  http::Headers out;
  if (!host::truthy(headers)) return out;
  if (!headers.is_object()) throw host::in_own_words(host::TypeError("ElasticsearchConfig: headers must be a mapping"));
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) throw host::in_own_words(host::TypeError("ElasticsearchConfig: header values must be text"));
    out.set(name, value.get<std::string>());
  }
  return out;
}

std::shared_ptr<elasticsearch::Elasticsearch> make_client(const ElasticsearchConfig& config) {
  elasticsearch::ClientOptions options;
  options.verify_certs = config.verify_certs;
  options.headers = headers_of(config.headers);
  if (config.cloud_id && !config.cloud_id->empty()) {
    options.cloud_id = config.cloud_id;
    options.api_key = config.api_key;
  } else {
    options.hosts = {host_url(config)};
    if (config.user && !config.user->empty() && config.password && !config.password->empty()) {
      options.basic_auth = elasticsearch::BasicAuth{*config.user, *config.password};
    }
  }
  return std::make_shared<elasticsearch::Elasticsearch>(std::move(options));
}

Json vector_json(const std::vector<float>& vector) {
  Json out = Json::array();
  for (float x : vector) out.push_back(static_cast<double>(x));
  return out;
}

// Sends one write; when it was conditional, a document changed or gone since it was read is
// the engine's conflict, which it answers with a fresh read. An unconditional write's refusal
// stays the client's error.
template <class Send>
auto conditional_write(const std::string& vector_id, bool conditional, Send send) -> decltype(send()) {
  try {
    return send();
  } catch (const elasticsearch::ConflictError&) {
    if (!conditional) throw;
    throw mem0::WriteConflictError("Elasticsearch document " + vector_id + " changed since it was read");
  } catch (const elasticsearch::NotFoundError&) {
    if (!conditional) throw;
    throw mem0::WriteConflictError("Elasticsearch document " + vector_id + " is gone since it was read");
  }
}

}  // namespace

bool es_detail::memory_index_exists(const elasticsearch::IndicesClient& indices, const std::string& index) {
  try {
    return indices.exists({.index = index});
  } catch (const elasticsearch::AuthorizationException& refusal) {
    // A HEAD answer carries no body, so Elasticsearch's reason is lost: the refusal says what the
    // check needs ("view_index_metadata or manage index privilege for the target", exists API).
    elasticsearch::AuthorizationException named(
        "AuthorizationException(403, 'security_exception', 'the key may not read whether index [" + index +
            "] exists, which the store checks with its layout and embedder record: this action is granted by the "
            "index privileges [view_index_metadata,manage,all]')",
        Json{{"error", {{"type", "security_exception"},
                        {"reason", "action [indices:admin/get] is unauthorized on indices [" + index +
                                       "], this action is granted by the index privileges "
                                       "[view_index_metadata,manage,all]"}}},
             {"status", 403}},
        refusal.headers());
    named.set_cause(std::current_exception());
    throw named;
  }
}

// ---- module-level helpers ------------------------------------------------------------------

host::Value::Map _pop_vesk_elasticsearch_kwargs(host::Value::Map& kwargs) {
  host::Value::Map popped;
  for (std::string_view key : VESK_ES_KWARGS_KEYS) {
    if (const host::Value* value = kwargs.find(key)) {
      popped.insert_or_assign(std::string(key), *value);
      kwargs.erase(key);
    }
  }
  return popped;
}

Json _deep_merge_dict(const Json& base, const Json& override) {
  if (!override.is_object()) {
    throw host::in_own_words(host::TypeError("'" + std::string(host::py_type_name(override)) + "' object is not a mapping"));
  }
  Json result = base.is_object() ? base : Json::object();
  for (const auto& [key, value] : override.items()) {
    auto it = result.find(key);
    if (it != result.end() && it->is_object() && value.is_object()) {
      *it = _deep_merge_dict(*it, value);
    } else {
      result[key] = value;
    }
  }
  return result;
}

Json _as_dict(const Json& value) { return value.is_object() ? value : Json::object(); }

// ---- construction --------------------------------------------------------------------------

ElasticsearchConfig ElasticsearchConfig::from_options(const host::Value::Map& options) {
  ElasticsearchConfig config;
  mem0::KwargsReader reader("ElasticsearchConfig", options);
  if (auto v = reader.text("collection_name")) config.collection_name = *v;
  if (auto v = reader.integer("embedding_model_dims")) config.embedding_model_dims = *v;
  config.host = reader.text("host");
  config.port = reader.integer("port");
  config.cloud_id = reader.text("cloud_id");
  config.api_key = reader.text("api_key");
  config.user = reader.text("user");
  config.password = reader.text("password");
  if (auto v = reader.boolean("verify_certs")) config.verify_certs = *v;
  if (auto v = reader.boolean("use_ssl")) config.use_ssl = *v;
  if (auto v = reader.take("headers"); v && !v->is_null()) config.headers = v->to_json();
  if (auto v = reader.take("custom_search_query"); v && !v->is_null()) {
    config.custom_search_query = v->as_object<CustomSearchQuery>();
    if (!config.custom_search_query) {
      throw host::in_own_words(host::TypeError("ElasticsearchConfig: custom_search_query must be a CustomSearchQuery"));
    }
  }
  if (auto v = reader.boolean("auto_create_index")) config.auto_create_index = *v;
  reader.finish();
  return config;
}

ElasticsearchDB::ElasticsearchDB(host::Value::Map options) : _recheck_interval(DEFAULT_INDEX_RECHECK_INTERVAL) {
  const host::Value::Map extensions = _pop_vesk_elasticsearch_kwargs(options);
  const host::Value* index_settings = extensions.find("vesk_index_settings");
  const host::Value* secondary_settings = extensions.find("vesk_secondary_index_settings");
  const host::Value* knn = extensions.find("vesk_knn_search_defaults");
  const host::Value* sort = extensions.find("vesk_list_sort");
  _vesk_index_settings = is_set(index_settings) ? index_settings->to_json() : Json::object();
  _vesk_secondary_index_settings = is_set(secondary_settings) ? secondary_settings->to_json() : Json::object();
  _knn_search_defaults = _deep_merge_dict(DEFAULT_KNN_SEARCH_DEFAULTS(), is_set(knn) ? knn->to_json() : Json::object());
  _num_candidates_multiplier = checked_num_candidates_multiplier(_knn_search_defaults);
  _memories_sort = sort != nullptr && sort->is_list() ? sort->to_json() : DEFAULT_MEMORIES_SORT();
  _config = ElasticsearchConfig::from_options(options);
  _vector_similarity = vector_similarity_of(_merged_primary_index_body());
  _client = make_client(_config);
  _fields = std::make_unique<es_detail::MetadataFieldCatalog>(*_client, _config.collection_name);
  if (_config.auto_create_index) {
    create_index();
    _take_index();
  }
}

std::shared_ptr<ElasticsearchDB> ElasticsearchDB::from_options(const host::Value& options) {
  if (options.is_null()) return std::make_shared<ElasticsearchDB>(host::Value::Map{});
  if (!options.is_map()) throw host::in_own_words(host::TypeError("ElasticsearchDB options must be a mapping"));
  return std::make_shared<ElasticsearchDB>(options.as_map());
}

ElasticsearchDB::~ElasticsearchDB() = default;

// ---- index layout and collections ----------------------------------------------------------

Json ElasticsearchDB::_primary_index_body() const {
  Json metadata = {{"type", "object"}, {"properties", DEFAULT_METADATA_MAPPING_PROPERTIES()}};
  Json vector = {{"type", "dense_vector"},
                 {"dims", _config.embedding_model_dims},
                 {"index", DEFAULT_VECTOR_INDEX_ENABLED},
                 {"similarity", DEFAULT_VECTOR_SIMILARITY}};
  // No date detection: a caller's text that looks like a date stays a text (the template's
  // date sub-field reads it as one), so a later text under the same key is never refused.
  return {{"settings", DEFAULT_INDEX_SETTINGS_BLOCK()},
          {"mappings",
           {{"date_detection", false},
            {"dynamic_templates", DEFAULT_METADATA_DYNAMIC_TEMPLATES()},
            {"properties",
             {{"text", {{"type", "text"}}},
              {"vector", std::move(vector)},
              {"metadata", std::move(metadata)},
              {es_detail::FOLDED_FIELD, {{"type", "object"}}},
              {es_detail::KEYS_FIELD, {{"type", "keyword"}}}}}}}};
}

Json ElasticsearchDB::_merged_primary_index_body() const {
  Json body = _deep_merge_dict(_primary_index_body(), _vesk_index_settings);
  force_vector_dims(body, _config.embedding_model_dims);
  return body;
}

Json ElasticsearchDB::_secondary_index_body(std::int64_t vector_size, const std::string& distance) {
  return {{"mappings",
           {{"properties",
             {{"vector", {{"type", "dense_vector"}, {"dims", vector_size}, {"index", true}, {"similarity", distance}}},
              {"payload", {{"type", "object"}}},
              {"id", {{"type", "keyword"}}}}}}}};
}

void ElasticsearchDB::reread_mapping() { _fields->forget(); }

void ElasticsearchDB::create_index() {
  const Json body = _merged_primary_index_body();
  const auto& indices = _client->indices();
  if (es_detail::memory_index_exists(indices, _config.collection_name)) {
    _repair_date_fields();
    return;
  }
  // Another writer may create the index between the check and the create: it is then an
  // existing index like any other, whose date fields are checked.
  utils::create_index_unless_present(indices, _config.collection_name, body, [this] { _repair_date_fields(); });
}

void ElasticsearchDB::_repair_date_fields() {
  const auto& indices = _client->indices();
  try {
    const Json mapping = indices.get_mapping({.index = _config.collection_name}).body;
    const Json properties = es_detail::metadata_mapping_properties(mapping, _config.collection_name);
    const Json defaults = DEFAULT_METADATA_MAPPING_PROPERTIES();
    Json patch = Json::object();
    for (const char* field : {"created_at", "updated_at", "retrieved_at"}) {
      if (!properties.contains(field)) patch[field] = defaults[field];
    }
    if (!patch.empty()) {
      indices.put_mapping({.index = _config.collection_name,
                           .body = Json{{"properties", {{"metadata", {{"properties", patch}}}}}}});
    }
  } catch (const elasticsearch::ApiError& e) {
    logger()->warning("mem0_sdk_elasticsearch_date_mapping_update_failed error_type=%s", e.class_name());
  } catch (const elasticsearch::TransportError& e) {
    logger()->warning("mem0_sdk_elasticsearch_date_mapping_update_failed error_type=%s", e.class_name());
  } catch (const host::OSError& e) {
    logger()->warning("mem0_sdk_elasticsearch_date_mapping_update_failed error_type=%s", e.class_name());
  } catch (const host::ValueError& e) {
    logger()->warning("mem0_sdk_elasticsearch_date_mapping_update_failed error_type=%s", e.class_name());
  } catch (const host::TypeError& e) {
    logger()->warning("mem0_sdk_elasticsearch_date_mapping_update_failed error_type=%s", e.class_name());
  } catch (const host::AttributeError& e) {
    logger()->warning("mem0_sdk_elasticsearch_date_mapping_update_failed error_type=%s", e.class_name());
  } catch (const host::KeyError& e) {
    logger()->warning("mem0_sdk_elasticsearch_date_mapping_update_failed error_type=%s", e.class_name());
  }
}

void ElasticsearchDB::create_col(const std::string& name, std::int64_t vector_size, const std::string& distance) {
  Json body = _deep_merge_dict(_secondary_index_body(vector_size, distance), _vesk_secondary_index_settings);
  force_vector_dims(body, vector_size);
  // An index there already, or made by another writer meanwhile, is left as it is.
  if (!_client->indices().exists({.index = name})) utils::create_index_unless_present(_client->indices(), name, body, {});
}

std::vector<std::string> ElasticsearchDB::list_cols() {
  const Json aliases = _as_dict(_client->indices().get_alias().body);
  std::vector<std::string> names;
  for (const auto& [name, _] : aliases.items()) names.push_back(name);
  return names;
}

Json ElasticsearchDB::col_info(const std::string& name) { return _client->indices().get({.index = name}).body; }

void ElasticsearchDB::delete_col() {
  const auto& indices = _client->indices();
  try {
    indices.delete_({.index = _config.collection_name});
  } catch (const elasticsearch::BadRequestError&) {
    // After a migration the name is an alias, which Elasticsearch refuses to delete: the
    // collection is then the index behind it (deleting it removes the alias too).
    const Json aliased = _as_dict(indices.get_alias({.index = _config.collection_name}).body);
    if (aliased.empty() || aliased.contains(_config.collection_name)) throw;
    std::string behind;
    for (const auto& [name, ignored] : aliased.items()) behind += (behind.empty() ? "" : ",") + name;
    indices.delete_({.index = behind});
  }
  // A key mapped as a number in the deleted index may hold texts in the next one.
  _fields->forget();
  std::lock_guard lock(_taken_mutex);
  _taken.reset();
}

void ElasticsearchDB::_require_readable_booleans(const std::vector<Json>& payloads,
                                                 const std::vector<std::string>& ids) {
  const std::set<std::string> keys = es_detail::keys_a_boolean_field_refuses(payloads);
  if (keys.empty()) return;
  std::set<std::string> booleans, unmapped;
  try {
    const es_detail::FieldReading reading = _fields->shapes(keys);
    for (const auto& [key, shape] : reading.shapes) {
      if (shape.kind == es_detail::FieldShape::Kind::boolean) booleans.insert(key);
      if (shape.kind == es_detail::FieldShape::Kind::absent) unmapped.insert(key);
    }
  } catch (const elasticsearch::NotFoundError&) {
    unmapped = keys;  // no index yet: the first write maps every key
  }
  es_detail::require_readable_booleans(payloads, ids, booleans, unmapped);
}

void ElasticsearchDB::_refresh_collection() {
  if (_refresh_refused) return;
  try {
    _client->indices().refresh({.index = _write_target().name});
  } catch (const elasticsearch::AuthorizationException& refusal) {
    const Json error = _as_dict(_as_dict(refusal.body()).value("error", Json()));
    if (error.value("type", "") != "security_exception") throw;
    // A key without the maintenance or manage privilege: its writes stand and are searchable
    // after the index's own periodic refresh, so none is asked again.
    if (!_refresh_refused.exchange(true)) {
      logger()->warning("mem0_sdk_elasticsearch_refresh_refused collection=%s cause=%s: the key lacks the maintenance "
                        "or manage privilege, so no refresh is asked after an insert; its memories are searchable "
                        "after the index's own periodic refresh (index.refresh_interval)",
                        _config.collection_name, vesk_core::failure_cause(refusal));
    }
  }
}

void ElasticsearchDB::reset() {
  // A missing index is what reset wants to reach anyway; only then is it (re)created.
  try {
    delete_col();
  } catch (const elasticsearch::NotFoundError&) {
  }
  create_index();
  _take_index();
  // Filters read the new index's mapping, not the one the deleted index had.
  _fields->forget();
}

// ---- document writes -----------------------------------------------------------------------

void ElasticsearchDB::insert(const std::vector<std::vector<float>>& vectors, const std::vector<Json>& payloads,
                             const std::vector<std::string>& ids) {
  _on_taken_index(true, [&](const std::string&) { _insert(vectors, payloads, ids); });
}

void ElasticsearchDB::_insert(const std::vector<std::vector<float>>& vectors, const std::vector<Json>& payloads,
                              const std::vector<std::string>& ids) {
  // Positional ids ("0", "1", ...) would overwrite the documents of every earlier insert.
  std::vector<std::string> doc_ids = ids;
  if (doc_ids.empty()) {
    doc_ids.reserve(vectors.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) doc_ids.push_back(host::uuid4());
  }
  if (doc_ids.size() != vectors.size()) {
    throw host::in_own_words(host::ValueError("insert: " + std::to_string(vectors.size()) + " vectors but " +
                           std::to_string(doc_ids.size()) + " ids"));
  }
  if (!payloads.empty() && payloads.size() < vectors.size()) throw host::in_own_words(host::IndexError("list index out of range"));
  // Every document is checked before any is sent, so a refused one leaves the index as it was.
  for (std::size_t i = 0; i < vectors.size() && !payloads.empty(); ++i) {
    es_detail::require_storable_keys(payloads[i], doc_ids[i]);
    es_detail::require_readable_dates(payloads[i], doc_ids[i]);
  }
  if (!payloads.empty()) _require_readable_booleans(payloads, doc_ids);
  std::vector<Json> actions;
  actions.reserve(vectors.size());
  const MemoryTarget target = _write_target();
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    // Through the alias alone: a missing or replaced index is refused, never made anew.
    Json action = {{"_index", target.name},
                   {"_id", doc_ids[i]},
                   {"_source", es_detail::with_companions(
                                   {{"vector", vector_json(vectors[i])},
                                    {"metadata", payloads.empty() ? Json::object() : payloads[i]}})}};
    if (target.require_alias) action["require_alias"] = true;
    actions.push_back(std::move(action));
  }
  // The index each document landed in, by the items' answers.
  std::map<std::string, std::vector<std::string>> landed;
  mem0::mark_write_leaving();
  es_detail::with_field_limit_named(_config.collection_name, doc_ids.size() == 1 ? doc_ids.front() : "", [&] {
    elasticsearch::helpers::bulk(*_client, actions, [&](const Json& outcome) {
      if (outcome.contains("_index") && outcome["_index"].is_string() && outcome.contains("_id") &&
          outcome["_id"].is_string())
        landed[outcome["_index"].get<std::string>()].push_back(outcome["_id"].get<std::string>());
    });
  });
  for (const auto& [index, ids_there] : landed) _landed_in(index, ids_there);
  // After the documents: a record that cannot be written never holds the memories back.
  _record_embedder_if_unwritten();
  try {
    _refresh_collection();
  } catch (const host::Exception& e) {
    // The documents stand: failing the insert here would answer stored memories as not stored.
    logger()->warning("Elasticsearch refresh of index %s after storing %s memories failed (%s); they are stored and "
                      "searchable after the index's next refresh",
                      _config.collection_name, doc_ids.size(), vesk_core::failure_cause(e));
  }
}

void ElasticsearchDB::restore_row(const mem0::WholeRow& row) {
  _on_taken_index(true, [&](const std::string&) { _restore_row(row); });
}

void ElasticsearchDB::_restore_row(const mem0::WholeRow& row) {
  // As insert checks a document, before anything is sent.
  es_detail::require_storable_keys(row.payload, row.id);
  es_detail::require_readable_dates(row.payload, row.id);
  _require_readable_booleans({row.payload}, {row.id});
  // op_type=create: Elasticsearch refuses the write (409) when a document holds the id, so a
  // memory stored under it meanwhile is never replaced.
  const MemoryTarget target = _write_target();
  elasticsearch::IndexArgs args{
      .index = target.name,
      .id = row.id,
      .document = es_detail::with_companions({{"vector", vector_json(row.vector)}, {"metadata", row.payload}}),
      .op_type = "create",
      .refresh = DEFAULT_WRITE_REFRESH_POLICY,
      .require_alias = target.require_alias};
  elasticsearch::ApiResponse answer;
  mem0::mark_write_leaving();
  es_detail::with_field_limit_named(_config.collection_name, row.id, [&] {
    try {
      answer = _client->index(std::move(args));
    } catch (const elasticsearch::ConflictError&) {
      throw mem0::WriteConflictError("Elasticsearch document " + row.id + " is stored already");
    }
  });
  require_write_result(answer, "create", row.id, {"created"});
  _landed_in(answer.body.value("_index", Json()), {row.id});
  _record_embedder_if_unwritten();
}

void ElasticsearchDB::update(const std::string& vector_id, const std::optional<std::vector<float>>& vector,
                             const std::optional<Json>& payload) {
  _update(vector_id, vector, payload, std::nullopt);
}

void ElasticsearchDB::update_if(const std::string& vector_id, const mem0::RowVersion& expected,
                                const std::optional<std::vector<float>>& vector, const std::optional<Json>& payload) {
  _update(vector_id, vector, payload, expected);
}

void ElasticsearchDB::delete_(const std::string& vector_id) { _delete(vector_id, std::nullopt); }

void ElasticsearchDB::delete_if(const std::string& vector_id, const mem0::RowVersion& expected) {
  _delete(vector_id, expected);
}

void ElasticsearchDB::_update(const std::string& vector_id, const std::optional<std::vector<float>>& vector,
                              const std::optional<Json>& payload, const std::optional<mem0::RowVersion>& expected) {
  if (payload) {
    es_detail::require_storable_keys(*payload, vector_id);
    es_detail::require_readable_dates(*payload, vector_id);
    _require_readable_booleans({*payload}, {vector_id});
  }
  Json params = {{"has_vector", vector.has_value()},
                 {"vector", vector ? vector_json(*vector) : Json()},
                 {"has_payload", payload.has_value()},
                 {"payload", payload && payload->is_object() && !payload->empty() ? *payload : Json::object()},
                 {"companions", payload ? es_detail::companions_of(*payload) : Json()},
                 {"key", es_detail::RETRIEVED_AT_METADATA_KEY}};
  Json body = {{"script", {{"lang", "painless"}, {"source", es_detail::METADATA_UPDATE_SCRIPT}, {"params", std::move(params)}}}};
  elasticsearch::UpdateArgs args{.id = vector_id, .body = std::move(body), .refresh = DEFAULT_WRITE_REFRESH_POLICY};
  // Elasticsearch refuses to retry a conditional write itself: the caller retries from a fresh read.
  if (expected) {
    args.if_seq_no = expected->seq_no;
    args.if_primary_term = expected->primary_term;
  } else {
    args.retry_on_conflict = es_detail::UPDATE_RETRY_ON_CONFLICT;
  }
  elasticsearch::ApiResponse answer;
  _on_taken_index(true, [&](const std::string&) {
    const MemoryTarget target = _write_target();
    args.index = target.name;
    args.require_alias = target.require_alias;
    mem0::mark_write_leaving();
    es_detail::with_field_limit_named(_config.collection_name, vector_id, [&] {
      answer = conditional_write(vector_id, expected.has_value(), [&] { return _client->update(args); });
    });
  });
  require_write_result(answer, "update", vector_id, {"updated", "noop"});
  _landed_in(answer.body.value("_index", Json()), {vector_id});
  _record_embedder_if_unwritten();
}

void ElasticsearchDB::_delete(const std::string& vector_id, const std::optional<mem0::RowVersion>& expected) {
  elasticsearch::DeleteArgs args{.id = vector_id, .refresh = DEFAULT_WRITE_REFRESH_POLICY};
  if (expected) {
    args.if_seq_no = expected->seq_no;
    args.if_primary_term = expected->primary_term;
  }
  elasticsearch::ApiResponse answer;
  bool gone_already = false;
  _on_taken_index(true, [&](const std::string&) {
    args.index = _write_target().name;
    mem0::mark_write_leaving();
    try {
      answer = conditional_write(vector_id, expected.has_value(), [&] { return _client->delete_(args); });
    } catch (const elasticsearch::NotFoundError& e) {
      // Deleting is idempotent: a document another writer removed first is gone as asked. Only
      // Elasticsearch's "not_found" answer says so; a missing index, say, still fails.
      if (!_says_no_document(e.body(), vector_id)) throw;
      gone_already = true;
    }
  });
  if (gone_already) {
    logger()->debug("Elasticsearch document %s was already deleted", vector_id);
    return;
  }
  require_write_result(answer, "delete", vector_id, {"deleted"});
  _landed_in(answer.body.value("_index", Json()), {vector_id});
}

bool ElasticsearchDB::write_may_stand(const host::BaseException& failure) const noexcept {
  try {
    if (const auto* answered = dynamic_cast<const elasticsearch::ApiError*>(&failure)) {
      const std::optional<int> status = answered->status_code();
      return status && http::applied_despite_status(*status).has_value();
    }
    // A success not understood that may be the node's: it may have taken the write. A success
    // that proves another server gave it (no such mark) applied nothing.
    if (dynamic_cast<const elasticsearch::UnreadSuccessAnswer*>(&failure) != nullptr) return true;
    if (dynamic_cast<const elasticsearch::SerializationError*>(&failure) != nullptr) return false;
    // A bulk answer naming failed items: the others were applied.
    if (dynamic_cast<const elasticsearch::helpers::BulkIndexError*>(&failure) != nullptr) return true;
    if (dynamic_cast<const elasticsearch::TransportError*>(&failure) == nullptr) return false;
    // The client's transport failures carry the HTTP layer's own as their cause.
    const host::BaseException* cause = host::as_base_exception(failure.cause());
    return cause == nullptr || http::applied_despite_failure(*cause).has_value();
  } catch (...) {
    return true;  // the cause text could not be made: nothing says the write did not stand
  }
}

bool ElasticsearchDB::write_may_still_land(const host::BaseException& failure) const noexcept {
  try {
    if (const auto* answered = dynamic_cast<const elasticsearch::ApiError*>(&failure)) {
      const std::optional<int> status = answered->status_code();
      const std::optional<std::string> lost = status ? http::applied_despite_status(*status) : std::nullopt;
      return lost && http::may_still_land(*lost);
    }
    // An answer came: the node was done with the write.
    if (dynamic_cast<const elasticsearch::UnreadSuccessAnswer*>(&failure) != nullptr) return false;
    if (dynamic_cast<const elasticsearch::SerializationError*>(&failure) != nullptr) return false;
    // Part of a bulk indexed before a later request failed: that request's failure says.
    if (dynamic_cast<const elasticsearch::helpers::BulkIndexError*>(&failure) != nullptr) {
      const host::BaseException* cause = host::as_base_exception(failure.cause());
      return cause != nullptr && write_may_still_land(*cause);
    }
    if (dynamic_cast<const elasticsearch::TransportError*>(&failure) == nullptr) return false;
    const host::BaseException* cause = host::as_base_exception(failure.cause());
    if (cause == nullptr) return true;
    const std::optional<std::string> lost = http::applied_despite_failure(*cause);
    return lost && http::may_still_land(*lost);
  } catch (...) {
    return true;
  }
}

std::string ElasticsearchDB::write_domain() const {
  std::string domain = "elasticsearch";
  for (const std::string& node : _client->hosts()) domain += " " + node;
  return domain + " /" + _config.collection_name;
}

}  // namespace vesk_memory::clients
