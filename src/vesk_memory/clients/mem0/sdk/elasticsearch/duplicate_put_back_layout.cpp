/*
 * Names and lays out the index of put-back records, and recognises the answer that means it is
 * missing. One property table serves both paths of the setup: it is the mapping of a new index and
 * the list an existing one is checked against, so the two cannot drift apart.
 */
#include "vesk_memory/clients/mem0/sdk/elasticsearch/duplicate_put_back_layout.hpp"

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "elasticsearch/indices.hpp"
#include "host/json.hpp"
#include "vesk_memory/utils/elasticsearch_index.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

// Part of the stored index's name: with another suffix, records already written would no longer be
// found.
constexpr const char* PUT_BACK_INDEX_SUFFIX = "-vesk-memory-dedupe-put-back";

host::Json put_back_index_properties() {
  namespace f = put_back_fields;
  // Keyword fields match whole values, as ids need. "enabled" false makes Elasticsearch keep the
  // record in the source without parsing or indexing its contents, so its inner keys add no
  // mappings.
  return {{f::DUPLICATE_ID, {{"type", "keyword"}}},
          {f::RECORD, {{"type", "object"}, {"enabled", false}}},
          {f::KEPT_ID, {{"type", "keyword"}}},
          {f::USER_ID, {{"type", "keyword"}}},
          {f::AGENT_ID, {{"type", "keyword"}}},
          {f::SCOPES, {{"type", "keyword"}}},
          {f::KEPT_DELETED_WHILE_STANDING, {{"type", "boolean"}}},
          // "long", as Elasticsearch maps it when a hold reaches an index that lacks it.
          {f::HELD_UNTIL, {{"type", "long"}}}};
}

}  // namespace

std::string duplicate_put_back_index_name(const std::string& memory_index) {
  return memory_index + PUT_BACK_INDEX_SUFFIX;
}

bool says_no_put_back_index(const elasticsearch::NotFoundError& error) {
  const host::Json& body = error.body();
  // The shape is tested level by level before each lookup, so a body that is no object, or whose
  // "error" is plain text, answers false.
  return body.is_object() && body.contains("error") && body["error"].is_object() &&
         body["error"].value("type", "") == "index_not_found_exception";
}

void ensure_duplicate_put_back_index(const elasticsearch::Elasticsearch& client, const std::string& index) {
  const auto& indices = client.indices();
  const host::Json properties = put_back_index_properties();
  utils::create_index_unless_present(indices, index, host::Json{{"mappings", {{"properties", properties}}}},
                                     [&] { utils::require_mapped_properties(indices, index, properties); });
}

}  // namespace vesk_memory::memory_maintenance
