// The dedupe job's put-back records: one document per duplicate about to be deleted, in an index
// of its own beside the memory index, until the delete is settled. The index's layout is the
// memory store's too (clients/mem0/sdk/elasticsearch/duplicate_put_back_layout.hpp).
#include <atomic>
#include <chrono>
#include <exception>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elasticsearch/client.hpp"
#include "elasticsearch/indices.hpp"
#include "elasticsearch/errors.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/duplicate_put_back_layout.hpp"
#include "vesk_memory/clients/memory_absence.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"
#include "vesk_memory/memory_maintenance/store/put_back_document.hpp"

namespace vesk_memory::memory_maintenance {

using host::Json;

namespace {

struct PutBackIndex {
  std::shared_ptr<elasticsearch::Elasticsearch> client;
  std::string name;
  std::shared_ptr<std::atomic<bool>> kept;  // a record was kept or read here
};

// The index is missing: raises PutBackRecordsGoneError when records were kept or read there
// before (deleted, or a node came back without it), since they are not "none".
void require_none_kept(const PutBackIndex& index, const std::exception_ptr& cause) {
  if (index.kept->load()) {
    PutBackRecordsGoneError gone("The dedupe put-back index '" + index.name +
                                 "' is gone while records of duplicates deleted by dedupe may stand in it: which "
                                 "duplicates are to come back is not known. The run stops before its next delete; "
                                 "restore the index from a snapshot to put them back, or check the duplicates' "
                                 "history for their texts.");
    gone.set_cause(cause);
    throw gone;
  }
}

// Whether `error` says the index is missing (see require_none_kept).
bool put_back_index_missing(const PutBackIndex& index, const elasticsearch::NotFoundError& error) {
  if (!says_no_put_back_index(error)) return false;
  require_none_kept(index, std::make_exception_ptr(error));
  return true;
}

// Elasticsearch's own answer that the index holds no record of `duplicate_id`, or holds no
// index at all (none ever kept); any other not-found answer leaves the record unknown.
bool says_no_put_back_record(const PutBackIndex& index, const elasticsearch::NotFoundError& error,
                    const std::string& duplicate_id) {
  return clients::elasticsearch_says_no_document(error.body(), duplicate_id,
                                                 [&](const std::string& named) { return named == index.name; }) ||
         put_back_index_missing(index, error);
}

// The record document of `duplicate_id` as Elasticsearch holds it now (a get is real-time: it
// reads the last write, refreshed or not), or nothing when none is kept; any other not-found
// answer leaves it unknown and raises.
std::optional<Json> read_put_back_document(const PutBackIndex& index, const std::string& duplicate_id) {
  Json answer;
  try {
    answer = index.client->get({.index = index.name, .id = duplicate_id}).body;
  } catch (const elasticsearch::NotFoundError& error) {
    if (says_no_put_back_record(index, error, duplicate_id)) return std::nullopt;
    throw;
  }
  const Json& document = response_as_dict(answer);
  if (!document.value("found", false)) return std::nullopt;
  return document;
}

// Whether the owner's scope delete holds the record `source` now: its hold's bound, in
// wall-clock milliseconds, not yet passed. A record without one (or of an earlier version) is
// not held, nor one whose hold is no number: a hold that cannot be read would never end.
bool put_back_held(const Json& source) {
  if (!source.is_object()) return false;
  const auto found = source.find(put_back_fields::HELD_UNTIL);
  if (found == source.end() || !found->is_number()) return false;
  const double now_ms = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  return found->get<double>() > now_ms;
}

}  // namespace

host::Task<void> ElasticsearchMemoryMaintenanceScanner::record_duplicate_put_back(DuplicatePutBack record) {
  PutBackIndex index{_client, duplicate_put_back_index_name(_collection_name), _put_backs_kept};
  co_await host::to_thread([index, id = record.duplicate.id, document = put_back_document_of(record)] {
    // Records kept before would be lost with an index made anew: the run stops first.
    if (index.kept->load() && !index.client->indices().exists({.index = index.name}))
      require_none_kept(index, nullptr);
    ensure_duplicate_put_back_index(*index.client, index.name);
    (void)index.client->index({.index = index.name, .id = id, .document = document});
    index.kept->store(true);
  });
}

host::Task<std::vector<DuplicatePutBack>> ElasticsearchMemoryMaintenanceScanner::load_duplicate_put_backs(int limit) {
  co_return co_await load_duplicate_put_backs_after(limit, std::string());
}

host::Task<std::vector<DuplicatePutBack>> ElasticsearchMemoryMaintenanceScanner::load_duplicate_put_backs_after(
    int limit, std::string after) {
  if (limit < 1) throw host::ValueError("limit must be at least 1");
  PutBackIndex index{_client, duplicate_put_back_index_name(_collection_name), _put_backs_kept};
  Json body{{"query", {{"match_all", Json::object()}}}, {"sort", Json::array({Json{{put_back_fields::DUPLICATE_ID, "asc"}}})},
            {"size", limit}};
  if (!after.empty()) body["search_after"] = Json::array({after});
  std::optional<Json> response;
  std::exception_ptr missing;
  try {
    response = co_await host::to_thread(
        [index, body] { return index.client->search({.index = index.name, .body = body}).body; });
  } catch (const elasticsearch::NotFoundError& error) {
    // No record was ever kept: the index is made with the first. One read before is gone.
    if (!says_no_put_back_index(error)) throw;
    missing = std::current_exception();
  }
  if (missing) require_none_kept(index, missing);
  std::vector<DuplicatePutBack> records;
  if (!response) co_return records;
  index.kept->store(true);
  const Json& answer = response_as_dict(*response);
  const Json outer = answer.value("hits", Json());
  const Json hits = outer.is_object() ? outer.value("hits", Json()) : Json();
  if (!hits.is_array()) throw host::ValueError("Elasticsearch dedupe put-back search returned invalid hits");
  for (const Json& hit : hits) {
    // A hit that is not a record is left in place, never replayed.
    if (!hit.is_object()) continue;
    if (std::optional<DuplicatePutBack> record = put_back_record_of(hit.value("_source", Json())))
      records.push_back(std::move(*record));
  }
  co_return records;
}

host::Task<std::optional<DuplicatePutBack>> ElasticsearchMemoryMaintenanceScanner::load_duplicate_put_back(
    std::string duplicate_id) {
  PutBackIndex index{_client, duplicate_put_back_index_name(_collection_name), _put_backs_kept};
  co_return co_await host::to_thread([index, duplicate_id]() -> std::optional<DuplicatePutBack> {
    // None kept, or voided by the owner's delete.
    const std::optional<Json> document = read_put_back_document(index, duplicate_id);
    if (!document) return std::nullopt;
    return put_back_record_of(document->value("_source", Json()));
  });
}

host::Task<void> ElasticsearchMemoryMaintenanceScanner::drop_duplicate_put_back(std::string duplicate_id) {
  PutBackIndex index{_client, duplicate_put_back_index_name(_collection_name), _put_backs_kept};
  co_await host::to_thread([index, duplicate_id] {
    try {
      (void)index.client->delete_({.index = index.name, .id = duplicate_id});
    } catch (const elasticsearch::NotFoundError&) {
      // None kept (or the index never made): nothing to forget.
    }
  });
}

host::Task<PutBackClaim> ElasticsearchMemoryMaintenanceScanner::claim_duplicate_put_back(std::string duplicate_id) {
  PutBackIndex index{_client, duplicate_put_back_index_name(_collection_name), _put_backs_kept};
  co_return co_await host::to_thread([index, duplicate_id]() -> PutBackClaim {
    const std::optional<Json> document = read_put_back_document(index, duplicate_id);
    if (!document) return PutBackClaim{};
    const Json seq_no = document->value("_seq_no", Json());
    const Json primary_term = document->value("_primary_term", Json());
    if (!seq_no.is_number_integer() || !primary_term.is_number_integer())
      throw host::ValueError("Elasticsearch dedupe put-back read returned no _seq_no and _primary_term");
    const Json source = document->value("_source", Json());
    return PutBackClaim{.standing = put_back_held(source) ? PutBackStanding::held : PutBackStanding::claimed,
                        .seq_no = seq_no.get<std::int64_t>(),
                        .primary_term = primary_term.get<std::int64_t>()};
  });
}

host::Task<bool> ElasticsearchMemoryMaintenanceScanner::drop_claimed_duplicate_put_back(std::string duplicate_id,
                                                                                        PutBackClaim claim) {
  PutBackIndex index{_client, duplicate_put_back_index_name(_collection_name), _put_backs_kept};
  co_return co_await host::to_thread([index, duplicate_id, claim] {
    try {
      (void)index.client->delete_(
          {.index = index.name, .id = duplicate_id, .if_seq_no = claim.seq_no, .if_primary_term = claim.primary_term});
    } catch (const elasticsearch::ConflictError&) {
      return false;  // written since the claim: the owner's delete marked it
    } catch (const elasticsearch::NotFoundError& error) {
      if (says_no_put_back_record(index, error, duplicate_id)) return false;  // voided by the owner's delete
      throw;
    }
    return true;
  });
}

}  // namespace vesk_memory::memory_maintenance
