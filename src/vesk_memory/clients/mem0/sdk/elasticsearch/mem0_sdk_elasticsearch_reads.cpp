// ElasticsearchDB: kNN search, listing and single reads.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "host/errors.hpp"
#include "host/json_fields.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "mem0/vector_stores/filters.hpp"
#include "vesk_memory/clients/mem0/core/mem0_row_rule.hpp"
#include "vesk_memory/clients/memory_absence.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_config.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_detail.hpp"

namespace vesk_memory::clients {

using host::Json;

namespace {

// Hits of a search that names no size.
constexpr std::int64_t DEFAULT_SEARCH_SIZE = 10;

std::int64_t resolve_result_limit(std::optional<std::int64_t> limit, std::optional<std::int64_t> top_k,
                                  std::int64_t default_limit) {
  if (top_k) return *top_k;
  if (limit) return *limit;
  return default_limit;
}

const Json& setting(const Json& settings, const char* key) {
  static const Json defaults = DEFAULT_KNN_SEARCH_DEFAULTS();
  return settings.contains(key) ? settings[key] : defaults[key];
}

// Elasticsearch takes k from 1 to 10,000 neighbours and num_candidates from k to 10,000, and
// refuses the whole search otherwise: a larger k is refused here, before sending (a k below 1
// asks for no rows and sends nothing), and the candidates are k × multiplier kept within what
// it takes.
std::int64_t checked_k(std::int64_t k) {
  if (k > MAX_NUM_CANDIDATES) {
    throw host::in_own_words(host::ValueError("Elasticsearch kNN search takes at most " + std::to_string(MAX_NUM_CANDIDATES) +
                           " results (top_k or limit), not " + std::to_string(k)));
  }
  return k;
}

std::int64_t num_candidates(std::int64_t k, std::int64_t multiplier) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(k, multiplier, &product) || product > MAX_NUM_CANDIDATES) return MAX_NUM_CANDIDATES;
  return product;
}

constexpr std::string_view GET_ANSWER = "Elasticsearch get answer";

// The row of a get answer: its id and the stored metadata.
mem0::OutputData row_of_get_answer(const Json& response) {
  std::string id = host::json_field<std::string>(response, "_id", GET_ANSWER);
  const Json& source = host::json_member(response, "_source", GET_ANSWER);
  Json payload = source.is_object() && source.contains("metadata") ? source["metadata"] : Json::object();
  if (!payload.is_object()) throw host::in_own_words(host::ValidationError("OutputData.payload must be a mapping"));
  return mem0::OutputData{.id = std::move(id), .score = 1.0, .payload = std::move(payload)};
}

}  // namespace

double es_detail::cosine_of_knn_score(std::string_view similarity, double score) {
  double cosine = score;
  if (similarity == "cosine" || similarity == "dot_product") {
    cosine = 2.0 * score - 1.0;
  } else if (similarity == "l2_norm") {
    // Unit vectors: d^2 = 2 - 2 cos.
    cosine = score > 0 ? 1.0 - (1.0 / score - 1.0) / 2.0 : -1.0;
  } else if (similarity == "max_inner_product") {
    cosine = score >= 1.0 ? score - 1.0 : (score > 0 ? 1.0 - 1.0 / score : -1.0);
  } else {
    return score;
  }
  return std::clamp(cosine, -1.0, 1.0);
}

std::vector<mem0::OutputData> es_detail::rows_of(const Json& response, std::int64_t limit,
                                                 std::optional<std::string_view> similarity) {
  constexpr std::string_view ANSWER = "Elasticsearch search answer";
  const Json& outer = host::require_object(host::json_member(host::require_object(response, ANSWER), "hits", ANSWER),
                                           "Elasticsearch search answer['hits']");
  const Json& hits = host::require_array(host::json_member(outer, "hits", "Elasticsearch search answer['hits']"),
                                         "Elasticsearch search answer['hits']['hits']");
  // Only what was asked for is read: a server answering more is cut, not buffered into rows.
  const std::size_t wanted = limit < 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(limit, hits.size()));
  if (hits.size() > wanted) {
    logger()->warning("mem0_sdk_elasticsearch_answer_cut asked=%s answered=%s", limit, hits.size());
  }
  std::vector<mem0::OutputData> rows;
  rows.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    if (std::optional<mem0::OutputData> row = row_of(hits[i], i, similarity)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::optional<mem0::OutputData> es_detail::row_of(const Json& hit, std::size_t position,
                                                  std::optional<std::string_view> similarity) {
  constexpr std::string_view SOURCE = "Elasticsearch search hit";
  std::optional<std::string> cause = memory_row_defect(hit, "_id");
  if (!cause && !hit.at("_id").is_string()) cause = "'_id' is " + std::string(host::py_type_name(hit.at("_id")));
  const Json* source = cause ? nullptr : host::json_find(hit, "_source", SOURCE);
  Json payload = source && source->is_object() && source->contains("metadata") ? (*source)["metadata"] : Json::object();
  if (!cause && !payload.is_object())
    cause = "metadata is " + std::string(host::py_type_name(payload)) + ", not a mapping";
  if (cause) {
    report_dropped_row(*logger(), SOURCE, position, *cause);
    return std::nullopt;
  }
  std::string id = hit.at("_id").get<std::string>();
  const Json* score = host::json_find(hit, "_score", SOURCE);
  const bool scored = score && host::truthy(*score) && score->is_number();
  double value = 1.0;
  if (scored) value = similarity ? cosine_of_knn_score(*similarity, score->get<double>()) : score->get<double>();
  return mem0::OutputData{.id = std::move(id), .score = value, .payload = std::move(payload)};
}

std::vector<mem0::OutputData> ElasticsearchDB::search(const mem0::VectorSearchArgs& args) {
  std::vector<mem0::OutputData> rows;
  _on_taken_index(false, [&](const std::string&) { rows = _search(args); });
  return rows;
}

std::vector<mem0::OutputData> ElasticsearchDB::_search(const mem0::VectorSearchArgs& args) {
  const std::int64_t k = resolve_result_limit(args.limit, args.top_k, 5);
  if (k < 1 && !_config.custom_search_query) {
    (void)mem0::Filter::compile(args.filters);  // a filter the engine refuses is still refused
    return {};
  }
  Json body;
  if (_config.custom_search_query) {
    // The builder gets the filter as given, once the engine has accepted it.
    (void)mem0::Filter::compile(args.filters);
    body = _config.custom_search_query->build(args.vectors, k, args.filters);
  } else {
    Json query_vector = Json::array();
    for (float x : args.vectors) query_vector.push_back(static_cast<double>(x));
    const Json& sort_override = _knn_search_defaults.contains("sort") ? _knn_search_defaults["sort"] : Json();
    body = {{"knn",
             {{"field", "vector"},
              {"query_vector", std::move(query_vector)},
              {"k", checked_k(k)},
              {"num_candidates", num_candidates(k, _num_candidates_multiplier)}}},
            {"sort", sort_override.is_array() ? sort_override : _memories_sort},
            {"track_scores", host::truthy(setting(_knn_search_defaults, "track_scores"))},
            // Without a size the service returns its default page (10 hits), picked by the
            // sort rather than by similarity.
            {"size", k}};
    if (host::truthy(args.filters)) {
      EsFilter filter = _es_filter(args.filters);
      if (host::truthy(filter.query)) {
        es_detail::logger()->debug("Elasticsearch KNN filter: %s", host::json_dumps(filter.query, {.ensure_ascii = false}));
        body["knn"]["filter"] = std::move(filter.query);
      }
      if (filter.recheck) return _search_rechecked(std::move(body), k, filter);
    }
  }
  // Scores are cosines, as on every store; a custom query's scores are its own affair.
  const std::optional<std::string_view> similarity =
      _config.custom_search_query ? std::nullopt : std::optional<std::string_view>(_vector_similarity);
  const Json answer = _client->search({.index = _read_target(), .body = std::move(body)}).body;
  _answered_from_hits(answer);
  return es_detail::rows_of(answer, k, similarity);
}

// The kNN filter may take in neighbours the filter drops: k is raised by as many as were
// dropped until k rows pass it, or the index has no more neighbours to give (fewer hits than
// asked for, or the most it gives). Of the rows that pass, the k most similar are answered, in
// the order the index sorted them.
std::vector<mem0::OutputData> ElasticsearchDB::_search_rechecked(Json body, std::int64_t k, const EsFilter& filter) {
  const std::optional<std::string_view> similarity(_vector_similarity);
  std::int64_t asked = k;
  std::vector<mem0::OutputData> kept;
  for (;;) {
    body["knn"]["k"] = checked_k(asked);
    body["knn"]["num_candidates"] = num_candidates(asked, _num_candidates_multiplier);
    body["size"] = asked;
    const Json answer = _client->search({.index = _read_target(), .body = body}).body;
    _answered_from_hits(answer);
    std::vector<mem0::OutputData> rows = es_detail::rows_of(answer, asked, similarity);
    const auto answered = static_cast<std::int64_t>(rows.size());
    kept = filter.kept(std::move(rows));
    const auto passed = static_cast<std::int64_t>(kept.size());
    if (passed >= k || answered < asked || asked >= MAX_NUM_CANDIDATES) break;
    asked = std::min<std::int64_t>(MAX_NUM_CANDIDATES, asked + (asked - passed));
  }
  if (static_cast<std::int64_t>(kept.size()) <= k) return kept;
  std::vector<std::size_t> by_score(kept.size());
  for (std::size_t i = 0; i < by_score.size(); ++i) by_score[i] = i;
  std::stable_sort(by_score.begin(), by_score.end(), [&](std::size_t a, std::size_t b) {
    return kept[a].score.value_or(0.0) > kept[b].score.value_or(0.0);
  });
  by_score.resize(static_cast<std::size_t>(k));
  std::sort(by_score.begin(), by_score.end());
  std::vector<mem0::OutputData> out;
  out.reserve(by_score.size());
  for (std::size_t i : by_score) out.push_back(std::move(kept[i]));
  return out;
}

std::vector<mem0::OutputData> ElasticsearchDB::list(const mem0::VectorListArgs& args) {
  std::vector<mem0::OutputData> rows;
  _on_taken_index(false, [&](const std::string&) { rows = _list(args); });
  return rows;
}

std::vector<mem0::OutputData> ElasticsearchDB::_list(const mem0::VectorListArgs& args) {
  const std::optional<std::int64_t> size = args.top_k ? args.top_k : args.limit;
  const std::int64_t from = args.offset.value_or(0);
  // Compared without adding: from + size may exceed what 64 bits hold.
  if (from >= 0 && (from > DEFAULT_MAX_RESULT_WINDOW ||
                    size.value_or(DEFAULT_SEARCH_SIZE) > DEFAULT_MAX_RESULT_WINDOW - from)) {
    // Elasticsearch refuses from + size past its result window: walk to the page instead,
    // reading only the sort keys of the rows before it, and the page itself in parts that
    // each fit the window.
    const std::unique_ptr<mem0::ListCursor> cursor = open_list_cursor(args.filters);
    if (cursor->skip(from) < from) return {};
    return cursor->next(size.value_or(DEFAULT_SEARCH_SIZE));
  }
  EsFilter filter = _es_filter(args.filters);
  if (filter.recheck && from >= 0) {
    // Rows the filter drops would shorten the page and shift every later one: the page is
    // walked to, each row decided by the filter on the way.
    const std::unique_ptr<mem0::ListCursor> cursor = _open_list_cursor(std::move(filter));
    if (from > 0 && cursor->skip(from) < from) return {};
    return cursor->next(size.value_or(DEFAULT_SEARCH_SIZE));
  }
  Json body = {{"query", host::truthy(filter.query) ? std::move(filter.query) : Json{{"match_all", Json::object()}}}};
  if (size) body["size"] = *size;
  if (from != 0) body["from"] = from;
  body["sort"] = _memories_sort;
  const Json answer = _client->search({.index = _read_target(), .body = std::move(body)}).body;
  _answered_from_hits(answer);
  return filter.kept(es_detail::rows_of(answer, size.value_or(DEFAULT_SEARCH_SIZE)));
}

std::optional<mem0::OutputData> ElasticsearchDB::get(const std::string& vector_id) {
  std::optional<mem0::OutputData> row;
  _on_taken_index(false, [&](const std::string&) { row = _get(vector_id); });
  return row;
}

std::optional<mem0::OutputData> ElasticsearchDB::_get(const std::string& vector_id) {
  Json response;
  try {
    response = _client->get({.index = _read_target(), .id = vector_id}).body;
  } catch (const elasticsearch::NotFoundError& e) {
    // Only Elasticsearch's own "found": false for this document says it is gone; a 404 for a
    // missing index or from something in front of the node leaves it unknown.
    if (!_says_no_document(e.body(), vector_id)) throw;
    es_detail::logger()->warning("mem0_sdk_elasticsearch_document_read_failed document_id=%s error_type=%s", vector_id,
                                 e.class_name());
    return std::nullopt;
  }
  // Any other failure is the read's, raised: a refused or unanswered read is no absent memory.
  if (response.is_object()) _answered_from(response.value("_index", Json()));
  return row_of_get_answer(response);
}

std::optional<Json> ElasticsearchDB::_get_answer(const std::string& vector_id) {
  std::optional<Json> answer;
  _on_taken_index(false, [&](const std::string& target) {
    try {
      answer = _client->get({.index = target, .id = vector_id}).body;
      if (answer->is_object()) _answered_from(answer->value("_index", Json()));
    } catch (const elasticsearch::NotFoundError& e) {
      if (!_says_no_document(e.body(), vector_id)) throw;
      answer.reset();
    }
  });
  return answer;
}

bool ElasticsearchDB::_says_no_document(const Json& body, const std::string& vector_id) const {
  return elasticsearch_says_no_document(body, vector_id, [this](const std::string& index) {
    if (index == _config.collection_name || index == _taken_alias()) return true;
    {
      // Through the alias the answer names the index behind it: the one the store took.
      std::lock_guard lock(_taken_mutex);
      if (_taken && index == *_taken) return true;
    }
    // Through an alias the answer names the index behind it: {index: {"aliases": {name: ...}}}.
    try {
      const Json aliased = _as_dict(_client->indices().get_alias({.index = _config.collection_name}).body);
      const Json entry = _as_dict(aliased.value(index, Json()));
      return _as_dict(entry.value("aliases", Json())).contains(_config.collection_name);
    } catch (const host::Exception&) {
      return false;
    }
  });
}

namespace {

mem0::RowVersion version_of_get_answer(const Json& response) {
  return {.seq_no = host::json_field<std::int64_t>(response, "_seq_no", GET_ANSWER),
          .primary_term = host::json_field<std::int64_t>(response, "_primary_term", GET_ANSWER)};
}

}  // namespace

std::optional<mem0::VersionedRow> ElasticsearchDB::get_versioned(const std::string& vector_id) {
  const std::optional<Json> response = _get_answer(vector_id);
  if (!response) return std::nullopt;
  return mem0::VersionedRow{row_of_get_answer(*response), version_of_get_answer(*response)};
}

std::optional<mem0::VersionedWholeRow> ElasticsearchDB::get_whole(const std::string& vector_id) {
  const std::optional<Json> answer = _get_answer(vector_id);
  if (!answer) return std::nullopt;
  const Json& response = *answer;
  const mem0::RowVersion version = version_of_get_answer(response);
  mem0::OutputData row = row_of_get_answer(response);
  // The vector as _source holds it: a document without one could not be put back as it was.
  const Json& source = host::json_member(response, "_source", GET_ANSWER);
  const Json* vector = source.is_object() && source.contains("vector") ? &source["vector"] : nullptr;
  if (vector == nullptr || !vector->is_array() || vector->empty())
    throw host::in_own_words(host::ValueError("Elasticsearch document " + vector_id + " holds no vector"));
  std::vector<float> values;
  values.reserve(vector->size());
  for (const Json& value : *vector) {
    if (!value.is_number())
      throw host::in_own_words(
          host::ValueError("Elasticsearch document " + vector_id + " holds a vector that is not numbers"));
    values.push_back(value.get<float>());
  }
  return mem0::VersionedWholeRow{
      .row = {.id = std::move(row.id), .vector = std::move(values), .payload = std::move(row.payload).take()},
      .version = version};
}

std::vector<mem0::VersionedRow> ElasticsearchDB::get_many_versioned(const std::vector<std::string>& vector_ids) {
  std::vector<mem0::VersionedRow> rows;
  _on_taken_index(false, [&](const std::string&) { rows = _get_many_versioned(vector_ids); });
  return rows;
}

std::vector<mem0::VersionedRow> ElasticsearchDB::_get_many_versioned(const std::vector<std::string>& vector_ids) {
  constexpr std::string_view ANSWER = "Elasticsearch multi-get document";
  const std::vector<std::string> ids = es_detail::unique_vector_ids(vector_ids);
  std::map<std::string, mem0::VersionedRow> found;
  for (std::size_t start = 0; start < ids.size(); start += DEFAULT_MAX_RESULT_WINDOW) {
    const std::size_t end = std::min(ids.size(), start + static_cast<std::size_t>(DEFAULT_MAX_RESULT_WINDOW));
    const std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                         ids.begin() + static_cast<std::ptrdiff_t>(end));
    const std::unordered_set<std::string> asked(batch.begin(), batch.end());
    const Json answer = _client->mget({.index = _read_target(), .ids = batch}).body;
    constexpr std::string_view WHOLE = "Elasticsearch multi-get answer";
    const Json& docs = host::require_array(host::json_member(host::require_object(answer, WHOLE), "docs", WHOLE),
                                           "Elasticsearch multi-get answer['docs']");
    if (!docs.empty() && docs.front().is_object()) _answered_from(docs.front().value("_index", Json()));
    for (const Json& doc : docs) {
      // A document the node could not read (its shard unavailable) is answered with an "error"
      // in its place: that it is stored or not is unknown, never "not found".
      if (doc.is_object() && doc.contains("error"))
        throw host::in_own_words(host::ValueError("Elasticsearch multi-get could not read a document asked for"));
      if (!host::json_optional_field<bool>(doc, "found", ANSWER).value_or(false)) continue;
      std::string id = host::json_field<std::string>(doc, "_id", ANSWER);
      // Only what was asked for: a document nobody named is never taken for a target.
      if (!asked.contains(id)) continue;
      const Json& source = host::json_member(doc, "_source", ANSWER);
      Json payload = source.is_object() && source.contains("metadata") ? source["metadata"] : Json::object();
      if (!payload.is_object()) throw host::in_own_words(host::ValidationError("OutputData.payload must be a mapping"));
      const mem0::RowVersion version{.seq_no = host::json_field<std::int64_t>(doc, "_seq_no", ANSWER),
                                     .primary_term = host::json_field<std::int64_t>(doc, "_primary_term", ANSWER)};
      std::string key = id;
      mem0::OutputData row{.id = std::move(id), .score = 1.0, .payload = std::move(payload)};
      found.insert_or_assign(std::move(key), mem0::VersionedRow{std::move(row), version});
    }
  }
  std::vector<mem0::VersionedRow> rows;
  for (const std::string& id : ids) {
    if (auto it = found.find(id); it != found.end()) rows.push_back(std::move(it->second));
  }
  return rows;
}

std::vector<mem0::OutputData> ElasticsearchDB::get_many(const std::vector<std::string>& vector_ids,
                                                        const Json& filters) {
  std::vector<mem0::OutputData> rows;
  _on_taken_index(false, [&](const std::string&) { rows = _get_many(vector_ids, filters); });
  return rows;
}

std::vector<mem0::OutputData> ElasticsearchDB::_get_many(const std::vector<std::string>& vector_ids,
                                                        const Json& filters) {
  const EsFilter es_filter = _es_filter(filters);
  const Json& filter = es_filter.query;
  const std::vector<std::string> ids = es_detail::unique_vector_ids(vector_ids);
  std::map<std::string, mem0::OutputData> found;
  // An ids query answers every id asked in one page, so no listing window comes into play.
  for (std::size_t start = 0; start < ids.size(); start += DEFAULT_MAX_RESULT_WINDOW) {
    const std::size_t end = std::min(ids.size(), start + static_cast<std::size_t>(DEFAULT_MAX_RESULT_WINDOW));
    Json batch = Json::array();
    for (std::size_t i = start; i < end; ++i) batch.push_back(ids[i]);
    Json clauses = Json::array({{{"ids", {{"values", std::move(batch)}}}}});
    if (host::truthy(filter)) clauses.push_back(filter);
    Json body = {{"query", {{"bool", {{"filter", std::move(clauses)}}}}}, {"size", end - start}};
    const Json answer = _client->search({.index = _read_target(), .body = std::move(body)}).body;
    _answered_from_hits(answer);
    for (mem0::OutputData& row : es_filter.kept(es_detail::rows_of(answer, static_cast<std::int64_t>(end - start)))) {
      row.score = 1.0;
      std::string id = row.id;
      found.insert_or_assign(std::move(id), std::move(row));
    }
  }
  std::vector<mem0::OutputData> rows;
  for (const std::string& id : ids) {
    if (auto it = found.find(id); it != found.end()) rows.push_back(std::move(it->second));
  }
  return rows;
}

mem0::Signature ElasticsearchDB::list_signature() const {
  using mem0::ParameterKind;
  return {{"filters", ParameterKind::positional_or_keyword, true},
          {"limit", ParameterKind::positional_or_keyword, true},
          {"offset", ParameterKind::positional_or_keyword, true},
          {"top_k", ParameterKind::positional_or_keyword, true},
          {"kwargs", ParameterKind::var_keyword, false}};
}

}  // namespace vesk_memory::clients
