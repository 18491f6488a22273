// Editable defaults of the SDK Elasticsearch vector store (mem0_sdk_elasticsearch.hpp): the
// one place where its index layout, kNN settings, sort and write policies are set.
//
//   host::Json body = {{"settings", vesk_memory::clients::DEFAULT_INDEX_SETTINGS_BLOCK()}};
//
// Mapping-valued defaults are functions returning a fresh value, so no caller can change the
// process-wide default by editing what it got.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/json.hpp"

namespace vesk_memory::clients {

// Filter key of keyword filters; a contains filter on it searches the memory text.
inline constexpr std::string_view KEYWORDS_METADATA_KEY = "keywords";
// Document field holding the memory text.
inline constexpr std::string_view METADATA_DATA_FIELD = "metadata.data";
// Date format of the mapped timestamps.
inline constexpr std::string_view ES_DATE_FORMAT = "strict_date_optional_time||epoch_millis";

inline host::Json DEFAULT_INDEX_SETTINGS_BLOCK() {
  return {{"index", {{"number_of_replicas", 1}, {"number_of_shards", 5}, {"refresh_interval", "1s"}}}};
}

// Refresh option of single deletes, scripted updates and bulk deletes.
inline constexpr std::string_view DEFAULT_WRITE_REFRESH_POLICY = "wait_for";
// Most document ids per bulk delete request.
inline constexpr std::size_t DEFAULT_BULK_DELETE_BATCH_SIZE = 500;

// How a text of the document's "metadata" object is mapped, the memory text and the caller's
// texts alike: a wildcard field, matched whole by term and range queries whatever its length
// and by substring (wildcard) queries across words and, when asked, without regard to case;
// and an "instant" date sub-field holding the texts that read as dates (the others are left
// out of it), so ranges compare dates as instants. Dynamic mapping would make a text an
// analysed text field, whose queries see single lower-cased words, with a keyword sub-field
// that leaves out values longer than 256 characters.
inline host::Json METADATA_TEXT_MAPPING() {
  return {{"type", "wildcard"},
          {"fields",
           {{"instant", {{"type", "date"}, {"format", "strict_date_optional_time"}, {"ignore_malformed", true}}}}}};
}

// How a number of the "metadata" object is mapped: a double, as filters compare numbers by
// value (1 == 1.0); a text or boolean arriving later under the same key is left out of it
// (not coerced into a number) instead of failing the document.
inline host::Json METADATA_NUMBER_MAPPING() {
  return {{"type", "double"}, {"coerce", false}, {"ignore_malformed", true}};
}

// Mapped properties of the document's "metadata" object. The owner, lane and hash keys are
// keyword fields (sorted and aggregated on), with the texts' "instant" sub-field; the
// timestamps keep their text in a keyword sub-field, which equality and substring filters match.
inline host::Json DEFAULT_METADATA_MAPPING_PROPERTIES() {
  const host::Json keyword = {{"type", "keyword"}, {"fields", METADATA_TEXT_MAPPING()["fields"]}};
  const host::Json date = {{"type", "date"}, {"format", ES_DATE_FORMAT}, {"fields", {{"text", {{"type", "keyword"}}}}}};
  return {{"user_id", keyword}, {"agent_id", keyword},     {"run_id", keyword},      {"actor_id", keyword},
          {"role", keyword},    {"source", keyword},       {"target", keyword},      {"hash", keyword},
          {"created_at", date}, {"updated_at", date},      {"retrieved_at", date},
          {"data", METADATA_TEXT_MAPPING()}};
}

// Dynamic templates of the memory index: the caller's metadata texts and numbers, whatever
// their keys, get the mappings above. Booleans and mappings keep Elasticsearch's own. The
// case-folded copies of the texts (the document's "folded" object) are wildcard fields, which
// icontains searches case-sensitively for the folded needle.
inline host::Json DEFAULT_METADATA_DYNAMIC_TEMPLATES() {
  const auto metadata_template = [](const char* json_type, host::Json mapping) {
    return host::Json{{"path_match", "metadata.*"}, {"match_mapping_type", json_type}, {"mapping", std::move(mapping)}};
  };
  return host::Json::array({{{"metadata_texts", metadata_template("string", METADATA_TEXT_MAPPING())}},
                            {{"metadata_whole_numbers", metadata_template("long", METADATA_NUMBER_MAPPING())}},
                            {{"metadata_fractional_numbers", metadata_template("double", METADATA_NUMBER_MAPPING())}},
                            {{"folded_texts",
                              {{"path_match", "folded.*"},
                               {"match_mapping_type", "string"},
                               {"mapping", {{"type", "wildcard"}}}}}}});
}

inline constexpr std::string_view DEFAULT_VECTOR_SIMILARITY = "cosine";
inline constexpr bool DEFAULT_VECTOR_INDEX_ENABLED = true;

// Base of each store's kNN settings.
inline host::Json DEFAULT_KNN_SEARCH_DEFAULTS() {
  return {{"num_candidates_multiplier", 2}, {"track_scores", true}};
}
// Largest accepted "num_candidates_multiplier": Elasticsearch takes at most 10,000 candidates
// per search, so a larger one can never be sent.
inline constexpr std::int64_t MAX_NUM_CANDIDATES_MULTIPLIER = 10'000;
// Most kNN candidates (and so results) Elasticsearch takes per search.
inline constexpr std::int64_t MAX_NUM_CANDIDATES = 10'000;
// Elasticsearch's indices.query.bool.max_nested_depth (8.x): the deepest query it parses,
// every query object a level.
inline constexpr int MAX_QUERY_NESTED_DEPTH = 30;

// Default sort of listings and kNN searches: newest update first, then newest creation,
// documents lacking the field last.
inline host::Json DEFAULT_MEMORIES_SORT() {
  return host::Json::array({{{"metadata.updated_at", {{"order", "desc"}, {"missing", "_last"}}}},
                            {{"metadata.created_at", {{"order", "desc"}, {"missing", "_last"}}}}});
}

// Elasticsearch's default index.max_result_window: the most rows from + size may reach. A
// listing page past it is read by walking to it (a point in time and search_after).
inline constexpr std::int64_t DEFAULT_MAX_RESULT_WINDOW = 10'000;
// Keep-alive of a listing walk's point in time, renewed with each of its pages.
inline constexpr std::string_view LIST_CURSOR_KEEP_ALIVE = "1m";

// Construction options the engine's configuration record does not know; removed before it
// validates the rest.
inline constexpr std::array<std::string_view, 4> VESK_ES_KWARGS_KEYS = {
    "vesk_index_settings", "vesk_secondary_index_settings", "vesk_knn_search_defaults", "vesk_list_sort"};

}  // namespace vesk_memory::clients
