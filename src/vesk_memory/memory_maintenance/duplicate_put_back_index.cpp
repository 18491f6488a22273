#include "vesk_memory/memory_maintenance/duplicate_put_back_index.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "elasticsearch/indices.hpp"
#include "vesk_memory/clients/memory_absence.hpp"
#include "vesk_memory/utils/elasticsearch_index.hpp"
#include "vesk_memory/utils/memory_partition.hpp"

namespace vesk_memory::memory_maintenance {

using host::Json;

namespace {

constexpr const char* PUT_BACK_INDEX_SUFFIX = "-vesk-memory-dedupe-put-back";
// Ids named in one search of the records, and records answered by one search: an owner's delete
// may name many memories, while the records of killed or unsettled runs are few.
constexpr std::size_t IDS_PER_SEARCH = 1000;
constexpr int RECORDS_PER_SEARCH = 10000;
constexpr int MAX_SCOPE_VOID_ROUNDS = 100;

// The record itself is kept as written and never searched; the owner's deletes find records by
// the duplicate's owner and scope and by the kept row's id.
const Json PUT_BACK_INDEX_PROPERTIES{{"duplicate_id", {{"type", "keyword"}}},
                                     {"record", {{"type", "object"}, {"enabled", false}}},
                                     {"kept_id", {{"type", "keyword"}}},
                                     {"user_id", {{"type", "keyword"}}},
                                     {"agent_id", {{"type", "keyword"}}},
                                     {"scopes", {{"type", "keyword"}}},
                                     {"kept_deleted_while_standing", {{"type", "boolean"}}}};

// Elasticsearch's own answer that the index does not exist: nothing was ever recorded there.
bool says_no_index(const elasticsearch::NotFoundError& error) {
  const Json& body = error.body();
  return body.is_object() && body.contains("error") && body["error"].is_object() &&
         body["error"].value("type", "") == "index_not_found_exception";
}

// The hits of one search of the records; none when the index was never made.
std::vector<Json> search_records(const elasticsearch::Elasticsearch& client, const std::string& index,
                                 const Json& query) {
  // Records are written without a refresh (the job's deletes wait for none): this search must
  // see the one written just before the owner's delete.
  try {
    (void)client.indices().refresh({.index = index});
  } catch (const elasticsearch::NotFoundError& error) {
    if (says_no_index(error)) return {};
    throw;
  }
  const Json body{{"query", query},
                  {"size", RECORDS_PER_SEARCH},
                  {"seq_no_primary_term", true},
                  {"_source", Json::array({"duplicate_id", "kept_id"})}};
  Json answer;
  try {
    answer = client.search({.index = index, .body = body}).body;
  } catch (const elasticsearch::NotFoundError& error) {
    if (says_no_index(error)) return {};
    throw;
  }
  const Json outer = answer.is_object() ? answer.value("hits", Json()) : Json();
  const Json hits = outer.is_object() ? outer.value("hits", Json()) : Json();
  if (!hits.is_array()) throw host::ValueError("Elasticsearch dedupe put-back search returned invalid hits");
  return std::vector<Json>(hits.begin(), hits.end());
}

// Removes the record of one hit; one already gone is void as well.
void void_record(const elasticsearch::Elasticsearch& client, const std::string& index, const std::string& id) {
  try {
    (void)client.delete_({.index = index, .id = id});
  } catch (const elasticsearch::NotFoundError& error) {
    if (!clients::elasticsearch_says_no_document(error.body(), id) && !says_no_index(error)) throw;
  }
}

// Marks the record of one hit, only as the search read it: a record settled or written again
// since is left to its own settling, and so is one the mark cannot reach (unmarked, the owner's
// delete stays final).
void mark_record(const elasticsearch::Elasticsearch& client, const std::string& index, const Json& hit) {
  const std::string id = hit.value("_id", std::string());
  try {
    (void)client.update({.index = index,
                         .id = id,
                         .body = Json{{"doc", {{"kept_deleted_while_standing", true}}}},
                         .if_seq_no = hit.value("_seq_no", std::int64_t{0}),
                         .if_primary_term = hit.value("_primary_term", std::int64_t{1})});
  } catch (const elasticsearch::ConflictError&) {
  } catch (const elasticsearch::NotFoundError&) {
  }
}

Json terms_of(const char* field, std::vector<std::string>::const_iterator first,
              std::vector<std::string>::const_iterator last) {
  return Json{{"terms", {{field, Json(std::vector<std::string>(first, last))}}}};
}

}  // namespace

std::string duplicate_put_back_index_name(const std::string& memory_index) {
  return memory_index + PUT_BACK_INDEX_SUFFIX;
}

void ensure_duplicate_put_back_index(const elasticsearch::Elasticsearch& client, const std::string& index) {
  const auto& indices = client.indices();
  utils::create_index_unless_present(indices, index, Json{{"mappings", {{"properties", PUT_BACK_INDEX_PROPERTIES}}}},
                                     [&] { utils::require_mapped_properties(indices, index, PUT_BACK_INDEX_PROPERTIES); });
}

Json duplicate_put_back_document(const DuplicatePutBack& record) {
  Json document{{"duplicate_id", record.duplicate.id},
                {"kept_id", record.kept.id},
                {"kept_deleted_while_standing", record.kept_deleted_while_standing},
                {"record",
                 {{"payload", record.duplicate.payload},
                  {"vector", record.duplicate.vector},
                  {"kept", {{"id", record.kept.id},
                            {"content", record.kept.content ? Json(*record.kept.content) : Json(nullptr)},
                            {"metadata", record.kept.metadata.is_object() ? record.kept.metadata : Json::object()}}}}}};
  // The owner as the owner's deletes select memories: by direction. A duplicate whose direction
  // cannot be read belongs to both scopes of the owner its payload names, so that a scope
  // delete never misses it.
  const Json& payload = record.duplicate.payload;
  if (const std::optional<utils::MemoryPartition> partition = utils::resolve_memory_partition(&payload)) {
    document["user_id"] = partition->user_id;
    document["agent_id"] = partition->agent_id;
    document["scopes"] = Json::array({str(partition->scope)});
  } else if (payload.is_object()) {
    for (const char* key : {"user_id", "agent_id"}) {
      if (payload.contains(key) && payload[key].is_string()) document[key] = payload[key];
    }
    document["scopes"] = Json::array({str(MemoryScope::USER), str(MemoryScope::ASSISTANT)});
  }
  return document;
}

std::optional<DuplicatePutBack> duplicate_put_back_of(const Json& source) {
  if (!source.is_object()) return std::nullopt;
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
  // Written by an earlier version without it: unmarked.
  const Json marked = source.value("kept_deleted_while_standing", Json());
  out.kept_deleted_while_standing = marked.is_boolean() && marked.get<bool>();
  return out;
}

void void_duplicate_put_backs_by_id(const elasticsearch::Elasticsearch& client, const std::string& index,
                                    const std::vector<std::string>& requested, const std::vector<std::string>& deleted,
                                    const std::function<std::optional<bool>(const std::string&)>& duplicate_stands) {
  const std::set<std::string> named(requested.begin(), requested.end());
  const std::set<std::string> removed(deleted.begin(), deleted.end());
  std::vector<std::string> ids(named.begin(), named.end());
  for (const std::string& id : removed) {
    if (!named.contains(id)) ids.push_back(id);
  }
  std::set<std::string> settled;  // records already voided or marked by an earlier batch
  for (std::size_t start = 0; start < ids.size(); start += IDS_PER_SEARCH) {
    const auto first = ids.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + IDS_PER_SEARCH));
    const Json query{
        {"bool",
         {{"should", Json::array({terms_of("duplicate_id", first, last), terms_of("kept_id", first, last)})},
          {"minimum_should_match", 1}}}};
    for (const Json& hit : search_records(client, index, query)) {
      if (!hit.is_object() || !hit.value("_id", Json()).is_string()) continue;
      const std::string record_id = hit["_id"].get<std::string>();
      if (!settled.insert(record_id).second) continue;
      const Json source = hit.value("_source", Json::object());
      const std::string duplicate_id = source.is_object() ? source.value("duplicate_id", record_id) : record_id;
      const std::string kept_id = source.is_object() ? source.value("kept_id", std::string()) : std::string();
      // The owner deleted the duplicate itself: it stays deleted, whoever's delete came first.
      if (named.contains(duplicate_id) || named.contains(record_id)) {
        void_record(client, index, record_id);
        continue;
      }
      if (!removed.contains(kept_id)) continue;
      // The kept row is what the owner deleted. A duplicate still stored now was still there to
      // see (the job's delete, if it comes, lands after the owner's): it comes back once gone.
      // One gone, or unknown, may have gone first, when the owner saw one memory and deleted it.
      if (duplicate_stands(duplicate_id).value_or(false)) {
        mark_record(client, index, hit);
      } else {
        void_record(client, index, record_id);
      }
    }
  }
}

void void_duplicate_put_backs_of_scope(const elasticsearch::Elasticsearch& client, const std::string& index,
                                       const std::optional<std::string>& user_id,
                                       const std::optional<std::string>& agent_id,
                                       const std::set<MemoryScope>& scopes) {
  const bool has_user = user_id && !user_id->empty();
  const bool has_agent = agent_id && !agent_id->empty();
  if ((!has_user && !has_agent) || scopes.empty()) return;
  Json filter = Json::array();
  if (has_user) filter.push_back(Json{{"term", {{"user_id", *user_id}}}});
  if (has_agent) filter.push_back(Json{{"term", {{"agent_id", *agent_id}}}});
  Json scope_names = Json::array();
  for (MemoryScope scope : scopes) scope_names.push_back(str(scope));
  filter.push_back(Json{{"terms", {{"scopes", scope_names}}}});
  const Json query{{"bool", {{"filter", filter}}}};
  // Searched again while a search comes back full: each round removes what it found.
  for (int round = 0; round < MAX_SCOPE_VOID_ROUNDS; ++round) {
    const std::vector<Json> hits = search_records(client, index, query);
    for (const Json& hit : hits) {
      if (hit.is_object() && hit.value("_id", Json()).is_string()) void_record(client, index, hit["_id"].get<std::string>());
    }
    if (hits.size() < static_cast<std::size_t>(RECORDS_PER_SEARCH)) break;
  }
}

}  // namespace vesk_memory::memory_maintenance
