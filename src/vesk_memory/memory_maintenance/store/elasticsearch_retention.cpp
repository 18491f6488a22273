// The conditional retention delete: re-read every candidate, delete only what is still stale,
// each delete guarded by the version just read.
#include "vesk_memory/memory_maintenance/store/elasticsearch_retention.hpp"

#include <optional>
#include <utility>

#include "elasticsearch/client.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/memory_maintenance/retention_utils.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"

namespace vesk_memory::memory_maintenance {

using host::Json;

namespace {

// Checks only the shape of one bulk item and leaves its status to classify_retention_bulk_deletes.
// The reference returned points into `item`, so the response must outlive it.
const Json& validated_retention_bulk_delete_item(const Json& item) {
  if (item.is_object()) {
    if (auto deletion = item.find("delete"); deletion != item.end() && deletion->is_object()) {
      if (auto id = deletion->find("_id"); id != deletion->end() && id->is_string()) return *deletion;
    }
  }
  throw host::ValueError("Elasticsearch retention delete returned an invalid bulk item");
}

// Matches the bulk answer to the request before any outcome is read: a list, the right count, a
// usable "delete" in each item, then the same ids. The pointers returned point into `response` and
// are valid only while it lives.
std::vector<const Json*> validated_retention_bulk_delete_items(const Json& response,
                                                               const std::set<std::string>& attempted_ids) {
  const Json* items = nullptr;
  if (response.is_object()) {
    if (auto found = response.find("items"); found != response.end()) items = &*found;
  }
  if (items == nullptr || !items->is_array()) {
    throw host::ValueError("Elasticsearch retention delete returned an invalid bulk response");
  }
  // The ids are a set and the caller sends one delete per id, so the item count has to equal the
  // set's size.
  if (items->size() != attempted_ids.size()) {
    throw host::ValueError("Elasticsearch retention delete returned an incomplete bulk response");
  }
  std::vector<const Json*> delete_items;
  std::set<std::string> returned_ids;
  for (const Json& item : *items) {
    const Json& deletion = validated_retention_bulk_delete_item(item);
    delete_items.push_back(&deletion);
    returned_ids.insert(deletion["_id"].get<std::string>());
  }
  // The count alone does not prove a match. With a and b attempted and a answered twice, two items
  // pass the count check, but the returned set holds only a and the answer is refused here.
  if (returned_ids != attempted_ids || returned_ids.size() < delete_items.size()) {
    throw host::ValueError("Elasticsearch retention delete response identifiers do not match the request");
  }
  return delete_items;
}

// The text "_id" of a multi-get document, or nothing.
std::optional<std::string> answered_document_id(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto id = document.find("_id");
  if (id == document.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

// Works on both shapes of document: the row is built as from a search hit, and the shared
// retention rule then judges its metadata against `cutoff`.
RetentionEligibility is_current_retention_candidate(const Json& document, host::UtcTime cutoff) {
  if (!document.is_object()) return {};
  // A multi-get marks a missing document with "found": false. A search hit carries no such field,
  // so its absence must not rule the document out.
  if (auto found = document.find("found"); found != document.end() && found->is_boolean() && !found->get<bool>()) {
    return {};
  }
  const vesk_core::Chunk row = chunk_from_elasticsearch_hit(document);
  return retention_eligibility(&row.metadata, cutoff);
}

// The whole answer is validated before the first id is sorted, so a malformed one raises instead
// of giving a partial result. `skipped_recheck_ids` passes through unchanged, so that one result
// accounts for the whole batch.
RetentionDeleteResult classify_retention_bulk_deletes(const Json& response, const std::set<std::string>& attempted_ids,
                                                      std::set<std::string> skipped_recheck_ids) {
  RetentionDeleteResult result{.skipped_recheck_ids = std::move(skipped_recheck_ids)};
  for (const Json* item : validated_retention_bulk_delete_items(response, attempted_ids)) {
    std::string id = (*item)["_id"].get<std::string>();
    auto status = item->find("status");
    // A missing or non-integer status falls through to the failed ids, so an unclear outcome is
    // never reported as deleted. A 404 lands there too.
    const bool integer = status != item->end() && status->is_number_integer();
    if (integer && status->get<std::int64_t>() == BULK_DELETE_SUCCESS_STATUS) {
      result.deleted_ids.insert(std::move(id));
    } else if (integer && status->get<std::int64_t>() == HTTP_VERSION_CONFLICT) {
      result.conflict_ids.insert(std::move(id));
    } else {
      result.failed_ids.insert(std::move(id));
    }
  }
  if (!result.conflict_ids.empty()) {
    elasticsearch_store_logger().info("memory_retention_delete_conflicted count=%s", result.conflict_ids.size());
  }
  if (!result.failed_ids.empty()) {
    elasticsearch_store_logger().warning("memory_retention_delete_failed count=%s", result.failed_ids.size());
  }
  return result;
}

// Works in two requests: a multi-get reads the candidates again, and a bulk delete removes those
// still eligible. Rows may change between the scan and this call, or between the two requests; the
// second check covers the first gap and the version condition covers the other.
host::Task<RetentionDeleteResult> ElasticsearchMemoryMaintenanceScanner::delete_retention_candidates(
    std::vector<vesk_core::Chunk> candidates, host::UtcTime cutoff) {
  std::vector<std::string> candidate_ids = distinct_candidate_ids(candidates);
  // Nothing to ask for: return before either request is sent.
  if (candidate_ids.empty()) co_return RetentionDeleteResult{};
  const std::set<std::string> requested(candidate_ids.begin(), candidate_ids.end());

  // Only "metadata" is fetched, which is the part the eligibility rule reads. The version fields
  // used below stand beside "_source" in each document, so this filter does not remove them.
  Json response = co_await host::to_thread([client = _client, index = _collection_name, ids = candidate_ids] {
    return client->mget({.index = index, .ids = ids, .source_includes = {"metadata"}}).body;
  });
  const Json* documents = nullptr;
  if (response.is_object()) {
    if (auto docs = response.find("docs"); docs != response.end()) documents = &*docs;
  }
  if (documents == nullptr || !documents->is_array()) {
    throw host::ValueError("Elasticsearch retention recheck returned an invalid mget response");
  }

  std::vector<Json> operations;
  std::set<std::string> attempted_ids;
  // Only an id asked for may be deleted, and only by its first answer: a store that answers
  // another document (or one twice) must not have it removed without its graph being detached.
  std::set<std::string> answered_ids;
  std::set<std::string> unrequested_ids;
  std::size_t invalid_count = 0;
  for (const Json& document : *documents) {
    // A document without a text id is not dropped here. It can still be counted as malformed
    // below, but the id check before the delete is built keeps it out of the request.
    if (const std::optional<std::string> id = answered_document_id(document)) {
      if (!requested.contains(*id)) {
        unrequested_ids.insert(*id);
        continue;
      }
      // The first answer settles an id even when it is not eligible. If a is answered first as
      // fresh and then as stale, the second answer is ignored and a stays.
      if (!answered_ids.insert(*id).second) continue;
    }
    const RetentionEligibility eligibility = is_current_retention_candidate(document, cutoff);
    // Counted ahead of the eligibility test, so that a row skipped for an unreadable time still
    // shows in the warning.
    if (eligibility.malformed_retrieved_at) ++invalid_count;
    if (!eligibility.eligible) continue;
    auto id = document.find("_id");
    auto seq_no = document.find("_seq_no");
    auto primary_term = document.find("_primary_term");
    // Never an unguarded delete: without the version just read, the row stays.
    if (id == document.end() || !id->is_string() || seq_no == document.end() || !seq_no->is_number_integer() ||
        primary_term == document.end() || !primary_term->is_number_integer()) {
      continue;
    }
    // Elasticsearch carries out this delete only while the document still has both numbers. A
    // write since the multi-get changes them, and the item then answers 409 and is classified as a
    // conflict.
    operations.push_back(Json{{"delete",
                               {{"_index", _collection_name},
                                {"_id", *id},
                                {"if_seq_no", *seq_no},
                                {"if_primary_term", *primary_term}}}});
    attempted_ids.insert(id->get<std::string>());
  }
  // Worked out from what was not attempted, so every reason is covered, including an id the store
  // did not answer. For candidates a, b and c, with a attempted, b fresh again and c missing, this
  // holds b and c.
  std::set<std::string> skipped_recheck_ids;
  for (const auto& id : candidate_ids) {
    if (!attempted_ids.contains(id)) skipped_recheck_ids.insert(id);
  }
  if (invalid_count != 0) {
    elasticsearch_store_logger().warning("memory_retention_recheck_skipped_invalid_retrieved_at count=%s",
                                         invalid_count);
  }
  if (!skipped_recheck_ids.empty()) {
    elasticsearch_store_logger().info("memory_retention_delete_recheck_skipped count=%s", skipped_recheck_ids.size());
  }
  if (!unrequested_ids.empty()) {
    elasticsearch_store_logger().warning("memory_retention_recheck_unrequested_ids count=%s", unrequested_ids.size());
  }

  // Stands as the result when no row is left to delete, since no bulk request is sent then.
  RetentionDeleteResult result{.skipped_recheck_ids = std::move(skipped_recheck_ids)};
  if (!operations.empty()) {
    Json bulk_response = co_await host::to_thread([client = _client, operations = std::move(operations)] {
      // "wait_for" holds the answer until the deletes are visible to searches, so a scan that
      // follows does not find these rows again.
      return client->bulk({.operations = operations, .refresh = "wait_for"}).body;
    });
    result = classify_retention_bulk_deletes(bulk_response, attempted_ids, std::move(result.skipped_recheck_ids));
  }
  // Counted as failures of this batch: the store's answer did not match the question.
  result.failed_ids.merge(unrequested_ids);
  co_return result;
}

}  // namespace vesk_memory::memory_maintenance
