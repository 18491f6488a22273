// ElasticsearchDB's side of the dedupe job's put-back records (duplicate_put_back_layout.hpp):
// the owner's deletes reach them.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "elasticsearch/indices.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/duplicate_put_back_layout.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/memory_absence.hpp"

namespace vesk_memory::clients {

using host::Json;
namespace f = memory_maintenance::put_back_fields;
using memory_maintenance::says_no_put_back_index;

namespace {

// Ids named in one search of the records, and records answered by one search: an owner's delete
// may name many memories, while the records of killed or unsettled runs are few.
constexpr std::size_t PUT_BACK_IDS_PER_SEARCH = 1000;
constexpr int PUT_BACK_RECORDS_PER_SEARCH = 10000;
constexpr int MAX_PUT_BACK_VOID_ROUNDS = 100;

// The hits of one search of the records; none when the index was never made.
std::vector<Json> search_put_back_records(const elasticsearch::Elasticsearch& client, const std::string& index,
                                 const Json& query) {
  // Records are written without a refresh (the job's deletes wait for none): this search must
  // see the one written just before the owner's delete.
  try {
    (void)client.indices().refresh({.index = index});
  } catch (const elasticsearch::NotFoundError& error) {
    if (says_no_put_back_index(error)) return {};
    throw;
  }
  const Json body{{"query", query},
                  {"size", PUT_BACK_RECORDS_PER_SEARCH},
                  {"seq_no_primary_term", true},
                  {"_source", Json::array({f::DUPLICATE_ID, f::KEPT_ID})}};
  Json answer;
  try {
    answer = client.search({.index = index, .body = body}).body;
  } catch (const elasticsearch::NotFoundError& error) {
    if (says_no_put_back_index(error)) return {};
    throw;
  }
  const Json outer = answer.is_object() ? answer.value("hits", Json()) : Json();
  const Json hits = outer.is_object() ? outer.value("hits", Json()) : Json();
  if (!hits.is_array()) throw host::ValueError("Elasticsearch dedupe put-back search returned invalid hits");
  return std::vector<Json>(hits.begin(), hits.end());
}

// Removes the record of one hit; one already gone is void as well.
void void_put_back_record(const elasticsearch::Elasticsearch& client, const std::string& index, const std::string& id) {
  try {
    (void)client.delete_({.index = index, .id = id});
  } catch (const elasticsearch::NotFoundError& error) {
    const bool own_answer =
        clients::elasticsearch_says_no_document(error.body(), id, [&](const std::string& named) { return named == index; });
    if (!own_answer && !says_no_put_back_index(error)) throw;
  }
}

// Marks the record of one hit, only as the search read it: a record settled or written again
// since is left to its own settling, and so is one the mark cannot reach (unmarked, the owner's
// delete stays final).
void mark_put_back_record(const elasticsearch::Elasticsearch& client, const std::string& index, const Json& hit) {
  const std::string id = hit.value("_id", std::string());
  try {
    (void)client.update({.index = index,
                         .id = id,
                         .body = Json{{"doc", {{f::KEPT_DELETED_WHILE_STANDING, true}}}},
                         .if_seq_no = hit.value("_seq_no", std::int64_t{0}),
                         .if_primary_term = hit.value("_primary_term", std::int64_t{1})});
  } catch (const elasticsearch::ConflictError&) {
  } catch (const elasticsearch::NotFoundError&) {
  }
}

// The query of the records of an owner's scope: those of `user_id` and `agent_id` (those given;
// at least one is) in one of `scopes` (at least one).
Json owner_scope_put_backs_query(const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id,
                                 const std::set<MemoryScope>& scopes) {
  Json filter = Json::array();
  if (user_id && !user_id->empty()) filter.push_back(Json{{"term", {{f::USER_ID, *user_id}}}});
  if (agent_id && !agent_id->empty()) filter.push_back(Json{{"term", {{f::AGENT_ID, *agent_id}}}});
  // Never every record: the owner's deletes come here only for an owner and a scope.
  if (filter.empty() || scopes.empty())
    throw host::ValueError("a scope delete's put-back records need an owner and a scope");
  Json scope_names = Json::array();
  for (MemoryScope scope : scopes) scope_names.push_back(str(scope));
  filter.push_back(Json{{"terms", {{f::SCOPES, scope_names}}}});
  return Json{{"bool", {{"filter", filter}}}};
}

// Holds one record at the version `seq_no`/`primary_term` read; the version the hold wrote, or
// nothing when the record changed or went since. detect_noop off: the hold always writes a new
// version, so that a put-back that read the record before fails its drop.
std::optional<clients::HeldPutBack> hold_put_back_record(const elasticsearch::Elasticsearch& client,
                                                         const std::string& index, const std::string& id,
                                                         std::int64_t seq_no, std::int64_t primary_term,
                                                         std::int64_t held_until) {
  Json answer;
  try {
    answer = client
                 .update({.index = index,
                          .id = id,
                          .body = Json{{"doc", {{f::HELD_UNTIL, held_until}}}, {"detect_noop", false}},
                          .if_seq_no = seq_no,
                          .if_primary_term = primary_term})
                 .body;
  } catch (const elasticsearch::ConflictError&) {
    return std::nullopt;
  } catch (const elasticsearch::NotFoundError& error) {
    const bool own_answer =
        clients::elasticsearch_says_no_document(error.body(), id, [&](const std::string& named) { return named == index; });
    if (own_answer || says_no_put_back_index(error)) return std::nullopt;
    throw;
  }
  const Json written_seq_no = answer.is_object() ? answer.value("_seq_no", Json()) : Json();
  const Json written_term = answer.is_object() ? answer.value("_primary_term", Json()) : Json();
  if (!written_seq_no.is_number_integer() || !written_term.is_number_integer())
    throw host::ValueError("Elasticsearch dedupe put-back hold returned no _seq_no and _primary_term");
  return clients::HeldPutBack{
      .duplicate_id = id, .seq_no = written_seq_no.get<std::int64_t>(), .primary_term = written_term.get<std::int64_t>()};
}

// The version of the record `id` as a real-time get reads it now; nothing when it is gone.
std::optional<std::pair<std::int64_t, std::int64_t>> put_back_record_version(const elasticsearch::Elasticsearch& client,
                                                                             const std::string& index,
                                                                             const std::string& id) {
  Json answer;
  try {
    answer = client.get({.index = index, .id = id, .source_includes = {f::DUPLICATE_ID}}).body;
  } catch (const elasticsearch::NotFoundError& error) {
    const bool own_answer =
        clients::elasticsearch_says_no_document(error.body(), id, [&](const std::string& named) { return named == index; });
    if (own_answer || says_no_put_back_index(error)) return std::nullopt;
    throw;
  }
  if (!answer.is_object() || !answer.value("found", false)) return std::nullopt;
  const Json seq_no = answer.value("_seq_no", Json());
  const Json primary_term = answer.value("_primary_term", Json());
  if (!seq_no.is_number_integer() || !primary_term.is_number_integer())
    throw host::ValueError("Elasticsearch dedupe put-back read returned no _seq_no and _primary_term");
  return std::pair{seq_no.get<std::int64_t>(), primary_term.get<std::int64_t>()};
}

Json put_back_terms(const char* field, std::vector<std::string>::const_iterator first,
              std::vector<std::string>::const_iterator last) {
  return Json{{"terms", {{field, Json(std::vector<std::string>(first, last))}}}};
}

}  // namespace

void ElasticsearchDB::owner_deleted_by_id(const std::vector<std::string>& requested,
                                          const std::vector<std::string>& deleted) {
  const elasticsearch::Elasticsearch& client = this->client();
  const std::string index = memory_maintenance::duplicate_put_back_index_name(collection_name());
  // Stored now, by the store's own read; nothing when unknown.
  auto duplicate_stands = [this](const std::string& id) -> std::optional<bool> {
    try {
      return get(id).has_value();
    } catch (const host::Exception&) {
      return std::nullopt;
    }
  };
  const std::set<std::string> named(requested.begin(), requested.end());
  const std::set<std::string> removed(deleted.begin(), deleted.end());
  std::vector<std::string> ids(named.begin(), named.end());
  for (const std::string& id : removed) {
    if (!named.contains(id)) ids.push_back(id);
  }
  std::set<std::string> settled;  // records already voided or marked by an earlier batch
  for (std::size_t start = 0; start < ids.size(); start += PUT_BACK_IDS_PER_SEARCH) {
    const auto first = ids.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + PUT_BACK_IDS_PER_SEARCH));
    const Json query{
        {"bool",
         {{"should", Json::array({put_back_terms(f::DUPLICATE_ID, first, last), put_back_terms(f::KEPT_ID, first, last)})},
          {"minimum_should_match", 1}}}};
    for (const Json& hit : search_put_back_records(client, index, query)) {
      if (!hit.is_object() || !hit.value("_id", Json()).is_string()) continue;
      const std::string record_id = hit["_id"].get<std::string>();
      if (!settled.insert(record_id).second) continue;
      const Json source = hit.value("_source", Json::object());
      const std::string duplicate_id = source.is_object() ? source.value(f::DUPLICATE_ID, record_id) : record_id;
      const std::string kept_id = source.is_object() ? source.value(f::KEPT_ID, std::string()) : std::string();
      // The owner deleted the duplicate itself: it stays deleted, whoever's delete came first.
      if (named.contains(duplicate_id) || named.contains(record_id)) {
        void_put_back_record(client, index, record_id);
        continue;
      }
      if (!removed.contains(kept_id)) continue;
      // The kept row is what the owner deleted. A duplicate still stored now was still there to
      // see (the job's delete, if it comes, lands after the owner's): it comes back once gone.
      // One gone, or unknown, may have gone first, when the owner saw one memory and deleted it.
      if (duplicate_stands(duplicate_id).value_or(false)) {
        mark_put_back_record(client, index, hit);
      } else {
        void_put_back_record(client, index, record_id);
      }
    }
  }
}

void ElasticsearchDB::owner_deleted_scope(const std::optional<std::string>& user_id,
                                          const std::optional<std::string>& agent_id,
                                          const std::set<MemoryScope>& scopes) {
  const elasticsearch::Elasticsearch& client = this->client();
  const std::string index = memory_maintenance::duplicate_put_back_index_name(collection_name());
  const Json query = owner_scope_put_backs_query(user_id, agent_id, scopes);
  // Searched again while a search comes back full: each round removes what it found.
  for (int round = 0; round < MAX_PUT_BACK_VOID_ROUNDS; ++round) {
    const std::vector<Json> hits = search_put_back_records(client, index, query);
    for (const Json& hit : hits) {
      if (hit.is_object() && hit.value("_id", Json()).is_string()) void_put_back_record(client, index, hit["_id"].get<std::string>());
    }
    if (hits.size() < static_cast<std::size_t>(PUT_BACK_RECORDS_PER_SEARCH)) break;
  }
}

void ElasticsearchDB::hold_scope(const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id,
                                 const std::set<MemoryScope>& scopes, std::chrono::milliseconds bound,
                                 std::vector<clients::HeldPutBack>& held) {
  const elasticsearch::Elasticsearch& client = this->client();
  const std::string index = memory_maintenance::duplicate_put_back_index_name(collection_name());
  const Json query = owner_scope_put_backs_query(user_id, agent_id, scopes);
  // Wall-clock milliseconds: the run that reads the hold may be another process, on another host.
  const std::int64_t held_until = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      (std::chrono::system_clock::now() + bound).time_since_epoch())
                                      .count();
  for (const Json& hit : search_put_back_records(client, index, query)) {
    if (!hit.is_object() || !hit.value("_id", Json()).is_string()) continue;
    const std::string id = hit["_id"].get<std::string>();
    std::optional<clients::HeldPutBack> hold =
        hold_put_back_record(client, index, id, hit.value("_seq_no", std::int64_t{0}),
                             hit.value("_primary_term", std::int64_t{1}), held_until);
    if (!hold) {
      // Written since the search (a run kept it anew, or settled it): held as it stands now.
      if (const auto now = put_back_record_version(client, index, id))
        hold = hold_put_back_record(client, index, id, now->first, now->second, held_until);
    }
    if (hold) held.push_back(std::move(*hold));
  }
}

void ElasticsearchDB::release_holds(const std::vector<clients::HeldPutBack>& held) {
  const elasticsearch::Elasticsearch& client = this->client();
  const std::string index = memory_maintenance::duplicate_put_back_index_name(collection_name());
  for (const clients::HeldPutBack& hold : held) {
    try {
      (void)client.update({.index = index,
                           .id = hold.duplicate_id,
                           .body = Json{{"doc", {{f::HELD_UNTIL, nullptr}}}},
                           .if_seq_no = hold.seq_no,
                           .if_primary_term = hold.primary_term});
    } catch (const elasticsearch::ConflictError&) {
      // Written since the hold: left as it stands, a hold on it to its bound.
    } catch (const elasticsearch::NotFoundError&) {
      // Gone since: settled or voided.
    }
  }
}

}  // namespace vesk_memory::clients
